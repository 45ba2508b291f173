/*
 * Runs the updater against an HTTP server on loopback, with archives packed in memory and signed
 * by keys made on the spot. The fixture joins the parts: publish fills the feed and the archive
 * that the server thread answers with, check turns the feed into an offer, and
 * download_and_install fetches, verifies and unpacks it over a program file in a temporary folder.
 * A test therefore sets the feed first, then checks, then installs, and judges by the error text
 * and the bytes of the installed file. One test takes the same path through the shell's IPC
 * commands, and the last two call the URL rule and the minisign functions directly.
 */
#include "platform/web/base64.hpp"
#include "platform/files/files.hpp"
#include "platform/update/http_client.hpp"
#include "platform/update/minisign.hpp"
#include "platform/update/semver.hpp"
#include "platform/update/updater.hpp"
#include "lib/app_context.hpp"
#include "test_app.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

namespace tillerwise::shell::platform {
namespace {

// A throwaway minisign key pair made with OpenSSL.
struct TestKey {
    // Makes a fresh Ed25519 pair for each instance but gives all instances the same id. Two
    // TestKeys therefore differ in their signatures and not in their id, which lets a test reach
    // the signature check with a foreign key.
    TestKey() {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key);
        EVP_PKEY_CTX_free(ctx);
        // In and out value: it holds the room in the buffer before the call and the bytes written
        // after it. A raw Ed25519 public key has 32 bytes.
        size_t size = 32;
        EVP_PKEY_get_raw_public_key(key, public_key, &size);
        // The id becomes the bytes A0 to A7; the comment line in public_key_file prints them from
        // last to first.
        for (int i = 0; i < 8; ++i) key_id[i] = static_cast<unsigned char>(0xA0 + i);
    }
    // The instance owns the key and frees it here. A copied TestKey would free the same pointer
    // twice, so tests use it in place.
    ~TestKey() { EVP_PKEY_free(key); }

    std::string sign_raw(std::string_view message) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // Ed25519 does its own hashing, so no digest is named, and OpenSSL accepts the message in
        // a single EVP_DigestSign call rather than in pieces.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
        unsigned char signature[64];
        size_t size = 64;
        EVP_DigestSign(ctx, signature, &size, reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MD_CTX_free(ctx);
        return std::string(reinterpret_cast<char*>(signature), 64);
    }
    static std::string blake2b(std::string_view data) {
        unsigned char digest[64];
        unsigned int size = 0;
        EVP_Digest(data.data(), data.size(), digest, &size, EVP_blake2b512(), nullptr);
        return std::string(reinterpret_cast<char*>(digest), size);
    }
    // The length is given because the id is raw bytes, not text ending in a null.
    std::string id() const { return std::string(reinterpret_cast<const char*>(key_id), 8); }

    // Writes the two-line key file: a comment, then the base64 of "Ed", the 8 id bytes and the 32
    // key bytes. These 42 bytes become 56 characters.
    std::string public_key_file() const {
        return "untrusted comment: minisign public key A7A6A5A4A3A2A1A0\n" +
               base64_encode("Ed" + id() + std::string(reinterpret_cast<const char*>(public_key), 32)) + "\n";
    }
    // A signature file; `prehashed` signs the BLAKE2b-512 digest ("ED"), else the data ("Ed").
    std::string signature_file(std::string_view data, bool prehashed = true,
                               std::string trusted = "timestamp:1700000000\tfile:update.tar.gz") const {
        const std::string signature = sign_raw(prehashed ? blake2b(data) : std::string(data));
        // The second signature covers the 64 raw bytes of the first one followed by the comment
        // text, without its "trusted comment: " label. A changed comment breaks this signature
        // while the first still fits the data.
        const std::string global = sign_raw(signature + trusted);
        // The signature line packs 2 + 8 + 64 = 74 bytes. The two-letter mark tells the verifier
        // whether to hash the data before checking it.
        return "untrusted comment: signature from minisign secret key\n" +
               base64_encode(std::string(prehashed ? "ED" : "Ed") + id() + signature) + "\ntrusted comment: " + trusted +
               "\n" + base64_encode(global) + "\n";
    }

    EVP_PKEY* key = nullptr;
    unsigned char public_key[32]{};
    // Open to the tests, so that one can overwrite the id and get a key the updater does not know.
    unsigned char key_id[8]{};
};

// Packs the files into a gzip-compressed tar held in a string. The map sorts them, so entries come
// in name order whatever order the caller wrote.
std::string tar_gz(const std::map<std::string, std::string>& files) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    std::string out;
    // The filter and the format have to be set before this call. The address of the output string
    // goes along as client data, so the string must live until the archive is closed.
    archive_write_open(
        a, &out, nullptr,
        [](archive*, void* data, const void* buffer, size_t size) -> la_ssize_t {
            static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), size);
            // libarchive expects the number of bytes taken; reporting all of them keeps it from
            // offering the rest again.
            return static_cast<la_ssize_t>(size);
        },
        nullptr);
    for (const auto& [name, content] : files) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        // The tar header carries the size, so it must be known before the header is written.
        archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0755);
        archive_write_header(a, e);
        archive_write_data(a, content.data(), content.size());
        archive_entry_free(e);
    }
    // Closing pushes the last compressed block and the end marks through the callback. The string
    // is a complete archive only after this.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// The update host on loopback: answers the feed and the archive set by the test.
struct FeedServer {
    // The handlers read the fields at each request, so a test changes the answer by assigning to
    // them. They run on the server thread without a lock, so fields are changed between requests,
    // not during one.
    FeedServer() {
        server.Get("/latest.json", [this](const httplib::Request&, httplib::Response& r) {
            r.status = feed_status;
            // With another status the body stays empty, which is how the 204 and 500 answers are
            // made.
            if (feed_status == 200) r.set_content(feed, "application/json");
        });
        server.Get("/update.tar.gz", [this](const httplib::Request&, httplib::Response& r) {
            r.set_content(archive, "application/gzip");
        });
        // The system picks a free port, so runs side by side do not collide, and the number is
        // known before any address is built from it.
        port = server.bind_to_any_port("127.0.0.1");
        // Listening blocks, hence the thread. The constructor then waits for the server to run, so
        // neither a request nor the destructor's stop comes too early.
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::yield();
    }
    ~FeedServer() {
        // Stopping makes the listening call return; joining first would wait for ever.
        server.stop();
        thread.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

    httplib::Server server;
    int port = 0;
    std::thread thread;
    int feed_status = 200;
    std::string feed;
    std::string archive;
};

struct UpdaterFixture : ::testing::Test {
    UpdaterFixture() {
        // The archives in the tests carry an entry with this same file name, and that entry is
        // what replaces the file.
        program = folder.file("bin/tillerwise-beta", "old program");
        UpdaterSettings settings;
        settings.endpoints = {feed.base() + "/latest.json"};
        // The key is read back from its file form, so the parser takes part in every fixture test;
        // a key that failed to parse would stop the fixture here.
        settings.key = parse_minisign_public_key(key.public_key_file()).value();
        settings.current = *parse_semantic_version("1.0.39");
        settings.current_text = "1.0.39";
        // Must equal the platform name that publish writes, or check answers that the feed has no
        // release for it.
        settings.target = "linux-x86_64";
        settings.install_path = program;
        updater = std::make_unique<Updater>(settings);
    }
    // Sets the archive and a feed that describes it. The signature is passed in, so a test can
    // publish one that does not fit the archive.
    void publish(const std::string& version, const std::string& archive, const std::string& signature) {
        feed.archive = archive;
        feed.feed = R"({"version":")" + version + R"(","notes":"Faster tracks","pub_date":"2026-11-20T10:00:00Z",)"
                    R"("platforms":{"linux-x86_64":{"url":")" + feed.base() + R"(/update.tar.gz","signature":)" +
                    json_escape(signature) + "}}}";
    }
    // Returns the text with its quotes, which is why the feed template stops right after
    // "signature":. It escapes newlines, tabs and quotes, the special characters a signature file
    // holds; a backslash passes unchanged.
    static std::string json_escape(const std::string& s) {
        std::string out = "\"";
        for (char c : s) {
            if (c == '\n') out += "\\n";
            else if (c == '\t') out += "\\t";
            else if (c == '"') out += "\\\"";
            else out += c;
        }
        return out + "\"";
    }
    // A missing or unreadable file gives a marker text, so the comparison fails with a clear
    // message.
    std::string installed() const { return read_file(program, 1 << 20).value_or("<missing>"); }

    // The order of members matters: the constructor body needs the folder, the key and the server,
    // and the updater, declared last, is destroyed while the server still runs.
    testing::TempFolder folder;
    TestKey key;
    FeedServer feed;
    std::string program;
    std::unique_ptr<Updater> updater;
};

TEST_F(UpdaterFixture, ANewerSignedReleaseIsOfferedDownloadedAndInstalled) {
    // The program lies in a folder beside another file, so the entry must be found by its file
    // name and not by its full path.
    const std::string archive = tar_gz({{"Tillerwise/tillerwise-beta", "new program"}, {"Tillerwise/README", "x"}});
    publish("1.0.40", archive, key.signature_file(archive));
    auto offer = updater->check(10000);
    // The result has two layers: the outer one is false on an error, the inner one is empty when
    // there is no newer release.
    ASSERT_TRUE(offer) << offer.error();
    ASSERT_TRUE(*offer);
    EXPECT_EQ((*offer)->version, "1.0.40");
    EXPECT_EQ((*offer)->current_version, "1.0.39");
    EXPECT_EQ((*offer)->body, "Faster tracks");
    EXPECT_EQ((*offer)->date, "2026-11-20T10:00:00Z");

    std::vector<DownloadEvent::Kind> kinds;
    uint64_t downloaded = 0;
    std::optional<uint64_t> announced;
    auto installed_result = updater->download_and_install(**offer, [&](const DownloadEvent& e) {
        kinds.push_back(e.kind);
        if (e.kind == DownloadEvent::Kind::started) announced = e.content_length;
        // Summed over events of every kind, so the total fits the archive size only if start and
        // finish report no bytes of their own.
        downloaded += e.chunk_length;
    });
    ASSERT_TRUE(installed_result) << installed_result.error();
    EXPECT_EQ(installed(), "new program");
    EXPECT_EQ(kinds.front(), DownloadEvent::Kind::started);
    EXPECT_EQ(kinds.back(), DownloadEvent::Kind::finished);
    EXPECT_EQ(downloaded, archive.size());
    EXPECT_EQ(announced, archive.size());
    // Nothing is left beside the program but the program.
    int entries = 0;
    // Adds one for each regular file; a leftover download or backup would raise the count to 2.
    for (const auto& e : std::filesystem::directory_iterator(folder.path + "/bin")) entries += e.is_regular_file();
    EXPECT_EQ(entries, 1);
}

TEST_F(UpdaterFixture, NothingIsInstalledWithoutAValidSignature) {
    const std::string archive = tar_gz({{"tillerwise-beta", "evil program"}});
    const std::string other = tar_gz({{"tillerwise-beta", "other program"}});
    // Shares the id A0 to A7 with the trusted key, so the refusal must come from the signature
    // itself.
    TestKey stranger;
    std::string tampered = key.signature_file(archive);
    // The text is 20 characters long and so is its replacement. The file keeps its form, and just
    // the second signature stops matching.
    tampered.replace(tampered.find("timestamp:1700000000"), 20, "timestamp:1800000000");
    struct Case {
        const char* what;
        std::string signature;
        const char* message;
    };
    const Case cases[] = {
        {"signature of other bytes", key.signature_file(other), "the update's signature does not match"},
        {"another key", stranger.signature_file(archive), "the update's signature does not match"},
        {"tampered trusted comment", tampered, "the update signature's trusted comment does not match"},
        {"not a signature", "hello", "the update signature is not a minisign signature"},
    };
    for (const Case& c : cases) {
        publish("1.0.40", archive, c.signature);
        auto offer = updater->check(10000);
        // The check still makes an offer for each bad signature; the refusal comes at the
        // download.
        ASSERT_TRUE(offer && *offer) << c.what;
        auto result = updater->download_and_install(**offer, {});
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(), c.message) << c.what;
        EXPECT_EQ(installed(), "old program") << c.what;
    }
    // A key with another id is refused before any check.
    TestKey renamed;
    // Differs from the configured A0 to A7, so the message names another key instead of a
    // mismatch.
    for (auto& b : renamed.key_id) b = 0x11;
    publish("1.0.40", archive, renamed.signature_file(archive));
    auto offer = updater->check(10000);
    EXPECT_EQ(updater->download_and_install(**offer, {}).error(), "the update is signed with another key");
}

TEST_F(UpdaterFixture, LegacySignaturesOverTheDataAlsoVerify) {
    const std::string archive = tar_gz({{"tillerwise-beta", "new program"}});
    // Passing false signs the archive bytes themselves and marks the file "Ed".
    publish("2.0.0", archive, base64_encode(key.signature_file(archive, false)));  // the feed may carry it as base64
    auto offer = updater->check(10000);
    ASSERT_TRUE(offer && *offer);
    ASSERT_TRUE(updater->download_and_install(**offer, {}));
    EXPECT_EQ(installed(), "new program");
}

TEST_F(UpdaterFixture, AnArchiveWithoutTheProgramInstallsNothing) {
    const std::string archive = tar_gz({{"other-binary", "x"}});
    publish("1.0.40", archive, key.signature_file(archive));
    auto offer = updater->check(10000);
    EXPECT_EQ(updater->download_and_install(**offer, {}).error(), "the update archive holds no tillerwise-beta");
    EXPECT_EQ(installed(), "old program");
    const std::string junk = "not an archive at all";
    // The junk is signed properly, so the failure comes from reading the archive and not from the
    // signature.
    publish("1.0.40", junk, key.signature_file(junk));
    offer = updater->check(10000);
    // Finding the text at position 0 means "starts with"; the rest of the message is left open.
    EXPECT_EQ(updater->download_and_install(**offer, {}).error().rfind("the update archive cannot be read", 0), 0u);
}

TEST_F(UpdaterFixture, TheFeedDecidesWhetherThereIsAnUpdate) {
    const std::string archive = tar_gz({{"tillerwise-beta", "x"}});
    // An equal version, a lower patch, a pre-release of the installed version, which ranks below
    // it, and a lower major version. Each gives a success without an offer.
    for (const char* version : {"1.0.39", "1.0.38", "1.0.39-rc.1", "0.9.99"}) {
        publish(version, archive, key.signature_file(archive));
        auto offer = updater->check(10000);
        ASSERT_TRUE(offer) << version;
        EXPECT_FALSE(*offer) << version;  // no downgrade, no re-install
    }
    // "No content" counts as a successful check without an update, although the feed text from the
    // loop above is still set.
    feed.feed_status = 204;
    auto none = updater->check(10000);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    feed.feed_status = 500;
    EXPECT_EQ(updater->check(10000).error(), "the update feed answered HTTP 500");
    // Without this reset the cases below would all report HTTP 500 instead of their own fault.
    feed.feed_status = 200;
    struct Case {
        const char* feed;
        const char* message;
    };
    const Case cases[] = {
        {R"({"version":"1.0.40","url":"https://u/x.tgz"})", "the update feed names no signature"},
        {R"({"version":"1.0.40","signature":"s"})", "the update feed names no download URL"},
        {R"({"version":"1.0.40","platforms":{"darwin-aarch64":{"url":"https://u/x","signature":"s"}}})",
         "the update feed has no release for linux-x86_64"},
        {R"({"version":"1.0.40","url":"http://example.com/x.tgz","signature":"s"})",
         "the update download URL is not an HTTPS address"},
        {R"({"version":"latest","url":"https://u/x","signature":"s"})",
         "invalid update feed: the version latest is not a semantic version"},
    };
    for (const Case& c : cases) {
        feed.feed = c.feed;
        auto result = updater->check(10000);
        ASSERT_FALSE(result) << c.feed;
        EXPECT_EQ(result.error(), c.message) << c.feed;
    }
    feed.feed = "{\"version\":1}";
    EXPECT_EQ(updater->check(10000).error().rfind("invalid update feed: ", 0), 0u);
}

// The page's way: the check and the combined download and install as shell services, with the
// download's progress on a channel of events.
TEST_F(UpdaterFixture, ThePageChecksAndInstallsThroughTheShellServices) {
    testing::ScopedHome home(folder.path);
    ApplicationContext context = build_application_context(&testing::test_assets());
    json::Value settings = json::Value::object();
    settings.set("endpoints", json::Value::array({json::Value::string(feed.base() + "/latest.json")}));
    settings.set("pubkey", json::Value::string(base64_encode(key.public_key_file())));
    // The settings go in before build, which takes the context over by move.
    context.configuration.plugins.set("updater", std::move(settings));
    AppBuilder builder;
    builder.service(Service::updater);
    auto backend = std::make_unique<testing::FakeBackend>();
    // The app takes ownership of the backend; this plain pointer reads its recorded events and is
    // valid as long as the app lives.
    testing::FakeBackend* fake = backend.get();
    auto app = builder.build(std::move(context), std::move(backend));
    ASSERT_TRUE(app) << app.error();
    ASSERT_NE((*app)->updater(), nullptr);

    // Signed by a stranger, so that nothing is installed beside the test program itself.
    const std::string archive = tar_gz({{"tillerwise-beta", "new program"}});
    TestKey stranger;
    publish("1.0.40", archive, stranger.signature_file(archive));
    // Sends one command and blocks until its reply comes, from whichever thread. The promise lives
    // on this stack frame, which the wait keeps alive.
    auto ask = [&](const std::string& command, const std::string& args) {
        std::promise<IpcReply> reply;
        (*app)->handle_ipc({command, {IpcBody::Kind::json, args}, {}, "main"},
                           IpcResponder(command, [&](IpcReply r) { reply.set_value(std::move(r)); }), true);
        return reply.get_future().get();
    };
    IpcReply offer = ask("shell:updater.check", R"({"timeout":8000})");
    ASSERT_TRUE(offer.ok) << offer.data;
    // Compared as whole text, so the order of the fields is fixed too. The rid is the handle that
    // the install and close commands take.
    EXPECT_EQ(offer.data, R"({"rid":1,"currentVersion":"1.0.39","version":"1.0.40","date":"2026-11-20T10:00:00Z","body":"Faster tracks"})");
    IpcReply installed = ask("shell:updater.download_and_install", R"({"rid":1,"channel":"c1"})");
    EXPECT_FALSE(installed.ok);
    EXPECT_EQ(installed.data, "\"the update's signature does not match\"");
    std::vector<std::string> names;
    for (const auto& [event, payload] : fake->main().events) {
        EXPECT_EQ(event, "shell:channel:c1");
        // Cuts at the first comma, leaving {"event":"Started" of the first payload; one without a
        // comma is kept whole.
        names.push_back(payload.substr(0, payload.find(',')));
    }
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(fake->main().events.front().second, "{\"event\":\"Started\",\"data\":{\"contentLength\":" + std::to_string(archive.size()) + "}}");
    // The download ends before the signature is judged, so the page hears "Finished" although the
    // install is refused.
    EXPECT_EQ(fake->main().events.back().second, "{\"event\":\"Finished\"}");
    EXPECT_EQ(ask("shell:resources.close", R"({"rid":1})").data, "null");
    // The handle was closed just before, so the offer is gone and the command says so.
    EXPECT_EQ(ask("shell:updater.download_and_install", R"({"rid":1})").data, "\"the update offer is no longer available\"");
}

// Plain HTTP passes for loopback hosts, which the fixture's own server relies on. Other schemes
// are refused, and so is an HTTPS address with a user name and password.
TEST(UpdaterSettingsTest, OnlyHttpsOrLoopbackAddressesAreFetched) {
    EXPECT_TRUE(is_allowed_fetch_url("https://updates.tillerwise.app/latest.json"));
    EXPECT_TRUE(is_allowed_fetch_url("http://127.0.0.1:8080/latest.json"));
    EXPECT_TRUE(is_allowed_fetch_url("http://localhost/x"));
    EXPECT_FALSE(is_allowed_fetch_url("http://updates.tillerwise.app/latest.json"));
    EXPECT_FALSE(is_allowed_fetch_url("file:///etc/passwd"));
    EXPECT_FALSE(is_allowed_fetch_url("ftp://x/y"));
    EXPECT_FALSE(is_allowed_fetch_url("https://user:pw@x/y"));
    EXPECT_FALSE(http_get("http://example.com/", {}));
}

TEST(MinisignTest, KeysAndSignaturesParseOnlyInTheirForm) {
    TestKey key;
    auto parsed = parse_minisign_public_key_base64(base64_encode(key.public_key_file()));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(std::memcmp(parsed->key.data(), key.public_key, 32), 0);
    // Four base64 characters hold at most 3 bytes, far short of the 42 a key needs.
    EXPECT_FALSE(parse_minisign_public_key("untrusted comment: x\nRWQ=\n"));
    EXPECT_FALSE(parse_minisign_public_key_base64("***"));
    EXPECT_FALSE(parse_minisign_signature("untrusted comment: a\nb\n"));
    auto signature = parse_minisign_signature(key.signature_file("data"));
    ASSERT_TRUE(signature);
    EXPECT_TRUE(signature->prehashed);
    EXPECT_EQ(signature->trusted_comment, "timestamp:1700000000\tfile:update.tar.gz");
    EXPECT_TRUE(verify_minisign(*parsed, *signature, "data"));
    // One changed letter in the data must be enough to fail.
    EXPECT_FALSE(verify_minisign(*parsed, *signature, "datA"));
}

}  // namespace
}  // namespace tillerwise::shell::platform
