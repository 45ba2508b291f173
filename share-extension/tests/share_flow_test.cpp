// The receiving flow in a temporary home with a fake application entry whose program records
// its arguments: in the process (`ShareViewController`, error codes) and as the program itself
// (exit status, the alert on standard error).

#include "receive/desktop_entry.hpp"
#include "receive/share_arguments.hpp"
#include "receive/share_view_controller.hpp"
#include "share_test_support.hpp"
#include "store/incoming_log_store.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tillerwise::share {
namespace {

using testing::TempHome;
namespace fs = std::filesystem;

// Each call gets a new controller, so nothing held in one carries over to the next case. Errors
// come back as values, which lets the tests check the codes that the program itself turns into
// text.
Status share(const std::vector<std::string>& arguments) {
    ShareViewController controller(arguments);
    return controller.receive();
}

// A file whose read fails: permissions do not stop root, so root reads kernel memory instead.
std::string unreadable_file(const TempHome& home) {
    // The kernel presents this path as a regular file, so it passes a check of the file type.
    // Reading from offset 0 then fails because nothing is mapped at that address.
    if (::geteuid() == 0) return "/proc/self/mem";
    const std::string path = home.file("locked.vkx", "secret");
    ::chmod(path.c_str(), 0);
    return path;
}

TEST(ShareFlowTest, TwoFilesOfOneNameAreBothReceivedAndOpenedInPerFileFolderOrder) {
    TempHome home;
    home.install_fake_application();
    const std::string a = home.file("monday/race.vkx", "monday bytes");
    const std::string b = home.file("tuesday/race.vkx", "tuesday bytes");
    const std::string c = home.file("notes.nmea", "$GPGGA");
    // The three accepted spellings of a local file are mixed in one call: a plain path, a URI with
    // an empty host and a URI with the host localhost.
    auto shared = share({a, "file://" + b, "file://localhost" + c});
    ASSERT_TRUE(shared) << shared.error().description;
    auto opened = home.opened();
    // Must stop the test on failure, since the optional is dereferenced below.
    ASSERT_TRUE(opened) << "the application was not started";
    const auto batches = home.batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(batches[0] + "/.ready"));
    auto listed = IncomingLogStore::files(batches[0]);
    ASSERT_TRUE(listed);
    // Comparing with the listing, not with the arguments, is deliberate: folder names are random,
    // so notes.nmea may be opened first although it was passed last.
    EXPECT_EQ(*opened, *listed) << "opened in the order of the per-file folder names";
    // Both race.vkx files must arrive with their own bytes, so name and content are paired and
    // compared without order.
    std::multiset<std::string> contents;
    for (const std::string& f : *opened) contents.insert(fs::path(f).filename().string() + "=" + testing::read_text(f));
    EXPECT_EQ(contents, (std::multiset<std::string>{"race.vkx=monday bytes", "race.vkx=tuesday bytes", "notes.nmea=$GPGGA"}));
}

TEST(ShareFlowTest, ArgumentsAreLocalPathsOrFileUris) {
    // Text is treated as a URI only when it has a real scheme form, so "a:b.vkx" stays a path.
    // Scheme, host and hex digits are matched in either case, and %FF yields the raw byte even
    // though it is not valid UTF-8. Refused are a foreign host, another scheme, a cut-off or
    // non-hex escape, %00, which would end a C path early, a URI without an absolute path, and
    // empty text.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"/logs/race.vkx", "/logs/race.vkx"},
        {"relative/race.vkx", "relative/race.vkx"},
        {"a:b.vkx", "a:b.vkx"},
        {"file:///logs/Race%201.vkx", "/logs/Race 1.vkx"},
        {"FILE://LocalHost/logs/%C3%A9t%c3%a9.vkx", "/logs/\xC3\xA9t\xC3\xA9.vkx"},
        {"file:/logs/race.vkx", "/logs/race.vkx"},
        {"file:///logs/%FF.vkx", "/logs/\xFF.vkx"},
        {"file://boat.example/logs/race.vkx", std::nullopt},
        {"https://example.com/race.vkx", std::nullopt},
        {"file:///logs/%2", std::nullopt},
        {"file:///logs/%00x", std::nullopt},
        {"file:///logs/%zz", std::nullopt},
        {"file://localhost", std::nullopt},
        {"file:race.vkx", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [argument, expected] : cases) {
        auto path = local_path_of(argument);
        // Stops at the first mismatch, because the branches below read either the path or the
        // error and each is valid only for its own outcome.
        ASSERT_EQ(static_cast<bool>(path), expected.has_value()) << argument;
        if (path) {
            EXPECT_EQ(*path, *expected) << argument;
        } else {
            EXPECT_EQ(path.error().code, kFileReadUnknownError) << argument;
        }
    }
}

TEST(ShareFlowTest, EveryFailureLeavesNoBatchAndStartsNothing) {
    TempHome home;
    home.install_fake_application();
    const std::string one = home.file("one.vkx", "1");
    const std::string two = home.file("two.vkx", "2");
    fs::create_directories(home.path + "/folder.vkx");
    const std::string fifo = home.path + "/pipe.vkx";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* label;
        std::vector<std::string> arguments;
        int code;
    };
    // Most cases put good files ahead of the bad argument, so that work already done for them has
    // to be undone. In "long name" the option applies to the file after it, so one.vkx is
    // acceptable and two.vkx fails with its 264-byte name.
    const Case cases[] = {
        {"no argument", {}, kFileReadUnknownError},
        {"folder", {one, home.path + "/folder.vkx"}, kFileReadUnsupportedSchemeError},
        {"fifo", {one, fifo}, kFileReadUnsupportedSchemeError},
        {"device", {"/dev/zero"}, kFileReadUnsupportedSchemeError},
        {"third unreadable", {one, two, unreadable_file(home)}, 0},
        {"missing", {one, home.path + "/gone.vkx"}, ENOENT},
        {"web address", {one, "https://example.com/race.vkx"}, kFileReadUnknownError},
        {"name without file", {one, "--name", "x.vkx"}, kFileReadUnknownError},
        {"other option", {"--help"}, kFileReadUnknownError},
        {"long name", {one, "--name", std::string(260, 'x') + ".vkx", two}, ENAMETOOLONG},
    };
    for (const Case& c : cases) {
        auto shared = share(c.arguments);
        ASSERT_FALSE(shared) << c.label;
        // A code of 0 means that the case leaves the code open: the unreadable file fails with a
        // different system error for root than for other users.
        if (c.code != 0) {
            EXPECT_EQ(shared.error().code, c.code) << c.label << ": " << shared.error().description;
        }
        // The home is shared by all cases, so checking after each one shows which case left a
        // batch behind.
        EXPECT_TRUE(home.batches().empty()) << c.label;
    }
    // The application would run as a separate process and might record its arguments late, so the
    // absence is checked after a wait. One wait at the end covers all cases.
    EXPECT_FALSE(home.opened(std::chrono::milliseconds(300))) << "nothing was opened";
}

TEST(ShareFlowTest, TheMarkedBatchIsDeletedWhenTheApplicationCannotBeStarted) {
    TempHome home;
    const std::string log = home.file("race.sw2", "log");
    // No application entry has been installed in this home, so the lookup itself fails. The
    // message must name the identifier that was looked for.
    auto absent = share({log});
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().code, kFileNoSuchFileError);
    EXPECT_NE(absent.error().description.find("com.tillerwise.beta"), std::string::npos);
    EXPECT_TRUE(home.batches().empty());

    testing::write_text(home.applications() + "/com.tillerwise.beta.desktop",
                        "[Desktop Entry]\nType=Application\nExec=" + home.path + "/no-such-program %F\n");
    // The entry is found and its Exec line is valid, but the program does not exist. The failure
    // to execute has to come back to the caller as ENOENT, or the batch would stay behind with
    // nobody told.
    auto failed_exec = share({log});
    ASSERT_FALSE(failed_exec);
    EXPECT_EQ(failed_exec.error().code, ENOENT);
    EXPECT_TRUE(home.batches().empty());

    testing::write_text(home.applications() + "/com.tillerwise.beta.desktop",
                        "[Desktop Entry]\nType=Application\nExec=\"unclosed %F\n");
    // The quote never closes, so no command line can be built from the entry. The batch must go in
    // this case too.
    EXPECT_FALSE(share({log}));
    EXPECT_TRUE(home.batches().empty());
}

TEST(ShareFlowTest, TheOwnEntryNamesTheApplicationAndDataRepresentationsTakeTheirSuggestedName) {
    TempHome home;
    // The application is installed under another identifier and takes %U, so success depends on
    // reading the identifier from the share program's own entry, and the arguments arrive as URIs.
    home.install_fake_application("org.example.logbook", "%U");
    testing::write_text(home.applications() + "/com.tillerwise.beta.share.desktop",
                        "[Desktop Entry]\nType=Application\nExec=tillerwise-share %U\n"
                        "X-TillerwiseContainingApp=org.example.logbook\n");
    const std::string temporary = home.file("tmp/AB12", "t,x\n");
    const std::string plain = home.file("tmp/CD34", "y");
    const std::string dotted = home.file("tmp/EF56", "z");
    // Each --name applies to the file that follows it. "Race 1.csv" has an extension and is used;
    // "Race 2" has none and ".." is no file name, so those files keep CD34 and EF56.
    auto shared = share({"--name", "Race 1.csv", temporary, "--name", "Race 2", plain, "--name", "..", dotted});
    ASSERT_TRUE(shared) << shared.error().description;
    auto opened = home.opened();
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->size(), 3u);
    std::set<std::string> names;
    for (const std::string& uri : *opened) {
        // rfind with position 0 is a prefix test. The batch stays in the usual inbox even though
        // another application opens it.
        ASSERT_EQ(uri.rfind("file://" + home.inbox() + "/", 0), 0u) << uri;
        names.insert(fs::path(uri).filename().string());
    }
    // The names are compared in their URI form, so the space in "Race 1.csv" shows as %20.
    EXPECT_EQ(names, (std::set<std::string>{"Race%201.csv", "CD34", "EF56"}));
}

TEST(ShareFlowTest, ExecValuesFollowTheDesktopEntryQuotingRules) {
    const std::vector<std::string> files = {"/a b/1.vkx", "/c/2.vkx"};
    struct Case {
        std::string exec;
        std::vector<std::vector<std::string>> lines;
    };
    // %F and %U put all files on one command line, as paths or as URIs, while %f takes one file
    // and so yields a line for each: two files give two lines. %% becomes a single percent sign,
    // %i adds no argument here, and a quoted program path keeps its space. Without a file code the
    // application is started with no files.
    const Case cases[] = {
        {"tillerwise-beta %F", {{"tillerwise-beta", "/a b/1.vkx", "/c/2.vkx"}}},
        {"\"/opt/Tiller wise/bin\" --open %U", {{"/opt/Tiller wise/bin", "--open", "file:///a%20b/1.vkx", "file:///c/2.vkx"}}},
        {"app %f", {{"app", "/a b/1.vkx"}, {"app", "/c/2.vkx"}}},
        {"app 100%% %i %F", {{"app", "100%", "/a b/1.vkx", "/c/2.vkx"}}},
        {"app \"quo\\\"ted\"", {{"app", "quo\"ted"}}},
        {"app", {{"app"}}},
    };
    for (const Case& c : cases) {
        auto lines = exec_command_lines(c.exec, files);
        ASSERT_TRUE(lines) << c.exec;
        EXPECT_EQ(*lines, c.lines) << c.exec;
    }
    // Refused are a quote left open, a percent sign with nothing after it, an unknown code, and a
    // line whose first word is a file code, which leaves no program to run.
    for (const char* bad : {"\"open", "app %", "app %z", "%F"}) EXPECT_FALSE(exec_command_lines(bad, files)) << bad;
}

struct ProgramRun {
    // Stays -1 when the shell could not be spawned, so a run that never happened cannot pass for
    // exit status 0.
    int status = -1;
    std::string stderr_text;
};

// Runs tillerwise-share without a display, with HOME and an optional file-size limit (KiB).
ProgramRun run_program(const TempHome& home, const std::vector<std::string>& arguments, int size_limit_kib = 0) {
    // The shell sets the limit and then replaces itself with the program, which inherits the limit
    // and keeps the process id that is waited for below. The program path becomes $0 and the
    // arguments reach it through the quoted "$@", so names with spaces or odd bytes are not split
    // or reinterpreted.
    std::vector<std::string> args = {"/bin/sh", "-c", "ulimit -f " + (size_limit_kib ? std::to_string(size_limit_kib) : std::string("unlimited")) +
                                                          "; exec \"$0\" \"$@\"", TW_SHARE_PROGRAM};
    args.insert(args.end(), arguments.begin(), arguments.end());
    // These pointers refer into the strings of args, which must not grow or change until the spawn
    // is done. The closing null pointer ends the list, as posix_spawn requires.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // This is the whole environment of the child, not an addition to the test's own. No display
    // variable is passed on, so the alert goes to standard error.
    std::vector<std::string> env_text = {"HOME=" + home.path, "PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"};
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string err_path = home.path + "/share-stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard error goes to a file and not a pipe, so the child cannot block on a full pipe while
    // the parent waits for it to exit.
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    ProgramRun run;
    if (posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Death by a signal is reported as 128 plus its number, as shells do, so a SIGSEGV (11)
        // gives 139 and is never mistaken for a normal exit with 0.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    // Read after the wait, when the child has written everything it will write.
    run.stderr_text = testing::read_text(err_path);
    ::unlink(err_path.c_str());
    return run;
}

TEST(ShareProgramTest, ReceivesAndOpensThenExitsZero) {
    TempHome home;
    home.install_fake_application();
    // FF and FE cannot occur in UTF-8, yet Linux allows them in file names. The name must reach
    // the application byte for byte; replacement characters belong in messages only.
    const std::string log = home.file("\xFF\xFEodd.vkx", std::string(100000, 'v'));
    const ProgramRun run = run_program(home, {log});
    EXPECT_EQ(run.status, 0) << run.stderr_text;
    EXPECT_EQ(run.stderr_text, "");
    auto opened = home.opened();
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->size(), 1u);
    EXPECT_EQ(fs::path((*opened)[0]).filename().string(), "\xFF\xFEodd.vkx");
    EXPECT_EQ(testing::read_text((*opened)[0]), std::string(100000, 'v'));
}

TEST(ShareProgramTest, FailuresShowTheAlertOnStandardErrorAndLeaveNoBatch) {
    TempHome home;
    home.install_fake_application();
    // 256 KiB, four times the limit of 64 used in the "disk full" case, so the copy starts and
    // then fails partway.
    const std::string big = home.file("big.vkx", std::string(256 * 1024, 'b'));
    fs::create_directories(home.path + "/folder\xFF.vkx");
    struct Case {
        const char* label;
        std::vector<std::string> arguments;
        int size_limit_kib;
        std::string description;
    };
    // The folder's FF byte appears as U+FFFD in the message, which shows that names are cleaned
    // before display. Writing past the size limit raises SIGXFSZ, which kills a process by
    // default, so the "File too large" text also proves that the program survives the signal and
    // gets the write error.
    const Case cases[] = {
        {"nothing shared", {}, 0, "No files were shared."},
        {"folder", {big, home.path + "/folder\xFF.vkx"}, 0, "\u201cfolder\uFFFD.vkx\u201d is not a file that can be received."},
        {"disk full", {big}, 64, "\u201c" "big.vkx\u201d could not be copied: File too large."},
    };
    for (const Case& c : cases) {
        const ProgramRun run = run_program(home, c.arguments, c.size_limit_kib);
        EXPECT_NE(run.status, 0) << c.label;
        // The whole text is compared, so an extra line on standard error, such as a library
        // warning, fails the case as well.
        EXPECT_EQ(run.stderr_text, "tillerwise-share: Could not receive logs\nKeep the original files and try again. " + c.description + "\n")
            << c.label;
        EXPECT_TRUE(home.batches().empty()) << c.label;
    }
    // The failed runs must not have started the application even late, hence the wait before
    // accepting that it recorded nothing.
    EXPECT_FALSE(home.opened(std::chrono::milliseconds(300)));
}

}  // namespace
}  // namespace tillerwise::share
