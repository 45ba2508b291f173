// IncomingLogStore on a temporary home: the batch layout, the refusals before anything is
// created, the listings and the identity checks.

#include "share_test_support.hpp"
#include "store/incoming_log_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace tillerwise::share {
namespace {

using testing::TempHome;
namespace fs = std::filesystem;

// Sorted because directory_iterator gives entries in no fixed order. Names with a leading dot are
// included, so a ".ready" marker counts as an entry.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(IncomingLogStoreTest, LocalRootIsUnderHomeOnlyAndBeginCreatesTheInboxWithTheFirstBatch) {
    TempHome home;
    auto root = IncomingLogStore::local_root();
    ASSERT_TRUE(root) << root.error().description;
    EXPECT_EQ(*root, home.inbox());
    EXPECT_TRUE(fs::is_directory(fs::path(*root).parent_path()));
    // This must be checked before begin runs, since begin creates the inbox along with its first
    // batch.
    EXPECT_FALSE(fs::exists(*root));
    auto batch = IncomingLogStore::begin(*root);
    ASSERT_TRUE(batch) << batch.error().description;
    EXPECT_EQ(fs::path(*batch).parent_path().string(), *root);
    EXPECT_TRUE(fs::is_empty(*batch));
    // The fixed 4 and the [89AB] position are the version and variant digits of a random UUID.
    // Lower-case digits do not match, so the batch name must be upper-case.
    const std::regex uuid("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    EXPECT_TRUE(std::regex_match(fs::path(*batch).filename().string(), uuid)) << *batch;
    auto second = IncomingLogStore::begin(*root);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *batch);

    ::unsetenv("HOME");
    // With HOME unset there is no fallback to another source for the home folder; the call fails
    // with code 4.
    auto without = IncomingLogStore::local_root();
    ASSERT_FALSE(without);
    EXPECT_EQ(without.error().code, kFileNoSuchFileError);
    ::setenv("HOME", "relative/home", 1);
    // A relative HOME is refused as well, since the inbox would otherwise depend on the current
    // working folder.
    EXPECT_FALSE(IncomingLogStore::local_root());
}

TEST(IncomingLogStoreTest, CopyKeepsEachFileAloneInItsFolderUnderItsOwnOrGivenName) {
    TempHome home;
    // Two sources share the name race.vkx, so they can both survive in one batch only if each copy
    // gets a folder of its own.
    const std::string a = home.file("day1/race.vkx", "first");
    const std::string b = home.file("day2/race.vkx", "second");
    const std::string csv = home.file("exported.tmp", "t,x\n");
    const std::string target = home.file("real.nmea", "$GPRMC");
    fs::create_symlink(target, home.path + "/link.nmea");
    auto batch = IncomingLogStore::begin(home.inbox());
    ASSERT_TRUE(batch);
    ASSERT_TRUE(IncomingLogStore::copy(a, *batch, std::nullopt));
    ASSERT_TRUE(IncomingLogStore::copy(b, *batch, std::nullopt));
    // The given name carries a folder part; just its last component, day1.csv, may reach the
    // batch, in place of the source's exported.tmp.
    ASSERT_TRUE(IncomingLogStore::copy(csv, *batch, std::string("exports/day1.csv")));
    ASSERT_TRUE(IncomingLogStore::copy(home.path + "/link.nmea", *batch, std::nullopt));
    ASSERT_EQ(names_in(*batch).size(), 4u);
    // The per-file folder names differ from run to run, so the copies are compared as name=content
    // pairs without regard to order. A multiset keeps equal pairs apart, where a set would hide a
    // duplicate.
    std::multiset<std::string> seen;
    for (const std::string& folder : names_in(*batch)) {
        const auto inside = names_in(*batch + "/" + folder);
        ASSERT_EQ(inside.size(), 1u) << folder;
        const std::string file = *batch + "/" + folder + "/" + inside[0];
        // symlink_status does not follow links, so this fails if link.nmea was recreated as a link
        // instead of being copied as the bytes of real.nmea.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file;
        seen.insert(inside[0] + "=" + testing::read_text(file));
    }
    EXPECT_EQ(seen, (std::multiset<std::string>{"race.vkx=first", "race.vkx=second", "day1.csv=t,x\n", "link.nmea=$GPRMC"}));
}

TEST(IncomingLogStoreTest, CopyRefusesWhatIsNoRegularFileOrNoUsableNameBeforeCreatingAnything) {
    TempHome home;
    const std::string fifo = home.path + "/pipe.vkx";
    // Opening a pipe for reading normally blocks until a writer appears. No writer exists here, so
    // a copy that opened it in that way would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(home.path + "/folder.vkx");
    const std::string file = home.file("race.vkx", "x");
    auto batch = IncomingLogStore::begin(home.inbox());
    ASSERT_TRUE(batch);
    struct Case {
        std::string source;
        std::optional<std::string> name;
        ErrorDomain domain;
        int code;
    };
    // The first four sources are refused for what they are: a folder, a pipe and a device give the
    // Cocoa code, a missing path gives the system's ENOENT. The last four use a good file with a
    // name whose last component is empty, ".", ".." or "/", none of which can name a file, and
    // give EINVAL.
    const Case cases[] = {
        {home.path + "/folder.vkx", std::nullopt, ErrorDomain::cocoa, kFileReadUnsupportedSchemeError},
        {fifo, std::nullopt, ErrorDomain::cocoa, kFileReadUnsupportedSchemeError},
        {"/dev/null", std::nullopt, ErrorDomain::cocoa, kFileReadUnsupportedSchemeError},
        {home.path + "/missing.vkx", std::nullopt, ErrorDomain::posix, ENOENT},
        {file, std::string(""), ErrorDomain::posix, EINVAL},
        {file, std::string("."), ErrorDomain::posix, EINVAL},
        {file, std::string("exports/.."), ErrorDomain::posix, EINVAL},
        {file, std::string("/"), ErrorDomain::posix, EINVAL},
    };
    for (const Case& c : cases) {
        auto copied = IncomingLogStore::copy(c.source, *batch, c.name);
        ASSERT_FALSE(copied) << c.source;
        EXPECT_EQ(copied.error().domain, c.domain) << c.source << " " << c.name.value_or("-");
        EXPECT_EQ(copied.error().code, c.code) << c.source << " " << c.name.value_or("-");
        EXPECT_FALSE(copied.error().description.empty());
        // All cases share one batch, so checking it after each refusal ties a leftover per-file
        // folder to the case that made it.
        EXPECT_TRUE(fs::is_empty(*batch)) << c.source;
    }
    // A name too long for the file system fails in the copy itself.
    auto long_name = IncomingLogStore::copy(file, *batch, std::string(300, 'n') + ".vkx");
    // The name is 300 + 4 = 304 bytes, above the 255 that Linux file systems commonly allow. It is
    // a usable name by its form, so the refusal comes from the system. Whether the batch stays
    // empty is not checked here.
    ASSERT_FALSE(long_name);
    EXPECT_EQ(long_name.error().code, ENAMETOOLONG);
}

TEST(IncomingLogStoreTest, RepresentationNameTakesASuggestedNameWithAnExtension) {
    // A suggestion counts only when its last component has a non-empty extension after a non-empty
    // stem. "Race 1" has no dot, ".vkx" has nothing before it and "Race." has nothing after it, so
    // these three fall back to the last component of the representation's path, as does a missing
    // suggestion.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::string("Race 1.vkx"), "Race 1.vkx"},
        {std::string("exports/day1.csv"), "day1.csv"},
        {std::string("Race 1"), "tmp-8F2A"},
        {std::string(".vkx"), "tmp-8F2A"},
        {std::string("Race."), "tmp-8F2A"},
        {std::nullopt, "tmp-8F2A"},
    };
    for (const auto& [suggested, expected] : cases) {
        EXPECT_EQ(IncomingLogStore::representation_name("/tmp/share/tmp-8F2A", suggested), expected)
            << suggested.value_or("<none>");
    }
}

TEST(IncomingLogStoreTest, FinishWritesAnEmptyRegularMarkerAndFilesListsByFolderName) {
    TempHome home;
    auto batch = IncomingLogStore::begin(home.inbox());
    ASSERT_TRUE(batch);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(IncomingLogStore::copy(home.file("log" + std::to_string(i) + ".sw2", std::to_string(i)), *batch, std::nullopt));
    }
    ASSERT_TRUE(IncomingLogStore::finish(*batch));
    // The second call meets the marker left by the first at the top level, and must accept it
    // although it is not a folder. Finishing a batch twice is therefore harmless.
    ASSERT_TRUE(IncomingLogStore::finish(*batch));
    const std::string marker = *batch + "/.ready";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(marker)));
    EXPECT_EQ(fs::file_size(marker), 0u);
    // Five per-file folders plus the marker make 6. A temporary file left behind by the atomic
    // write would make it more.
    EXPECT_EQ(names_in(*batch).size(), 6u) << "only the per-file folders and the marker";
    auto files = IncomingLogStore::files(*batch);
    ASSERT_TRUE(files) << files.error().description;
    ASSERT_EQ(files->size(), 5u);
    // Files are listed by the name of their folder, not in the order copied: log3.sw2 may come
    // before log0.sw2. The check therefore looks at the parent folder names.
    std::vector<std::string> folders;
    for (const std::string& f : *files) folders.push_back(fs::path(f).parent_path().filename().string());
    EXPECT_TRUE(std::is_sorted(folders.begin(), folders.end()));
    for (const std::string& f : *files) EXPECT_EQ(fs::path(f).parent_path().parent_path().string(), *batch);

    // The marker was tolerated in the listing above, but another plain file beside the per-file
    // folders makes the whole listing fail, instead of being skipped.
    testing::write_text(*batch + "/stray.txt", "x");
    auto stray = IncomingLogStore::files(*batch);
    ASSERT_FALSE(stray);
    EXPECT_EQ(stray.error().code, ENOTDIR);
}

TEST(IncomingLogStoreTest, PendingListsMarkedBatchesOldestFirstAndRemoveTakesEverything) {
    TempHome home;
    // An inbox that does not exist yet gives an empty list, not an error, because it is created
    // with the first batch.
    auto missing = IncomingLogStore::pending(home.inbox());
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());
    // Names in the reverse of their creation order, so that the order shows which key sorts.
    fs::create_directories(home.inbox() + "/C-first");
    // The pauses keep the creation times apart, so that two batches do not tie and fall back to
    // the order of their names.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fs::create_directories(home.inbox() + "/B-second");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fs::create_directories(home.inbox() + "/A-open");
    fs::create_directories(home.inbox() + "/B-second/.ready");  // a marker of any kind counts
    testing::write_text(home.inbox() + "/C-first/.ready", "");
    auto pending = IncomingLogStore::pending(home.inbox());
    ASSERT_TRUE(pending);
    // A-open has no marker and is left out. Sorting by name would put B-second ahead of C-first,
    // so the order checked next can come only from the creation times.
    ASSERT_EQ(pending->size(), 2u);
    EXPECT_EQ((*pending)[0], home.inbox() + "/C-first");
    EXPECT_EQ((*pending)[1], home.inbox() + "/B-second");

    // Gives the batch a nested file, so that remove has to delete a whole tree and not just an
    // empty folder.
    testing::write_text(home.inbox() + "/C-first/F/log.sw2", "x");
    ASSERT_TRUE(IncomingLogStore::remove(home.inbox() + "/C-first"));
    EXPECT_FALSE(fs::exists(home.inbox() + "/C-first"));
    testing::write_text(home.path + "/root-file", "x");
    // A root that exists but is a plain file is an error, unlike the missing root, which counted
    // as empty.
    auto not_folder = IncomingLogStore::pending(home.path + "/root-file");
    EXPECT_FALSE(not_folder);
}

TEST(IncomingLogStoreTest, IdentityAndSharedRoot) {
    EXPECT_EQ(IncomingLogStore::identity(), IsolationIdentity{"group.com.tillerwise.mobile.logs"});
    auto shared = IncomingLogStore::shared_root();
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error().code, kFileNoSuchFileError);
}

TEST(IncomingLogStoreTest, ResolveIdentityChecksBundleGroupAndSuffix) {
    const std::optional<std::string> none;
    struct Case {
        // Absent and empty differ: an empty suffix means the base identity and is accepted, while
        // an absent value is refused for each of the three.
        std::optional<std::string> bundle, group, suffix;
        bool allow;
        bool accepted;
    };
    const std::string g = "group.com.tillerwise.mobile.logs";
    // An accepted bundle is the base identifier plus the suffix, with at most one ".share" at the
    // end, and the group must be the base group plus the same suffix. A non-empty suffix also
    // needs the isolation flag: ".beta2" passes with it and fails without it. The suffixes refused
    // for their form lack the leading dot, have nothing after it, start with a digit, or contain
    // an upper-case letter or a hyphen.
    const Case cases[] = {
        {"com.tillerwise.mobile", g, "", false, true},
        {"com.tillerwise.mobile.share", g, "", false, true},
        {"com.tillerwise.mobile", g, "", true, true},
        {"com.tillerwise.mobile.beta2", g + ".beta2", ".beta2", true, true},
        {"com.tillerwise.mobile.beta2.share", g + ".beta2", ".beta2", true, true},
        {"com.tillerwise.mobile.beta2", g + ".beta2", ".beta2", false, false},
        {"com.tillerwise.mobile.beta2", g, ".beta2", true, false},
        {"com.tillerwise.mobile", g + ".beta2", ".beta2", true, false},
        {"com.tillerwise.mobilebeta2", g + "beta2", "beta2", true, false},
        {"com.tillerwise.mobile.Beta", g + ".Beta", ".Beta", true, false},
        {"com.tillerwise.mobile.2b", g + ".2b", ".2b", true, false},
        {"com.tillerwise.mobile.", g + ".", ".", true, false},
        {"com.tillerwise.mobile.b-2", g + ".b-2", ".b-2", true, false},
        {"com.tillerwise.other", g, "", false, false},
        {"com.tillerwise.mobile.share.share", g, "", false, false},
        {"com.tillerwise.mobile", "group.other", "", false, false},
        {none, g, "", true, false},
        {"com.tillerwise.mobile", none, "", true, false},
        {"com.tillerwise.mobile", g, none, true, false},
    };
    for (const Case& c : cases) {
        auto resolved = IncomingLogStore::resolve_identity(c.bundle, c.group, c.suffix, c.allow);
        const std::string label = c.bundle.value_or("-") + " " + c.group.value_or("-") + " " + c.suffix.value_or("-");
        ASSERT_EQ(static_cast<bool>(resolved), c.accepted) << label;
        if (resolved) {
            // Reading the group is valid here because each accepted case supplies one.
            EXPECT_EQ(resolved->app_group, *c.group) << label;
        } else {
            EXPECT_EQ(resolved.error().code, kFileReadCorruptFileError) << label;
        }
    }
}

}  // namespace
}  // namespace tillerwise::share
