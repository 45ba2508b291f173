/*
 * Finds a newer release of the program and puts it in place of the installed one.
 * Updater::from_settings turns the configuration into parsed settings; check asks the endpoints
 * for a feed, and read_update_feed makes an offer of it or nothing. download_and_install streams
 * the offered archive into a temporary file while feeding the verifier, and extracts the program
 * and renames it over the installed file only after the signature holds. Both temporary files lie
 * in the install folder, and TempFile removes them on an early return.
 */
#include "platform/update/updater.hpp"

#include "json/record.hpp"
#include "platform/files/files.hpp"
#include "platform/update/http_client.hpp"
#include "platform/web/random.hpp"
#include "platform/update/semver.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace tillerwise::shell::platform {

namespace {

struct FeedEntry {
    std::optional<std::string> url;
    std::optional<std::string> signature;
};

// The url and signature at this level count only when platforms is absent.
struct UpdateFeed {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<std::string> url;
    std::optional<std::string> signature;
    std::optional<std::map<std::string, FeedEntry>> platforms;
};

struct UpdaterEntry {
    std::vector<std::string> endpoints;
    std::string pubkey;
};

}  // namespace
}  // namespace tillerwise::shell::platform

namespace json = tillerwise::core::json;
using tillerwise::shell::platform::FeedEntry;
using tillerwise::shell::platform::UpdateFeed;
using tillerwise::shell::platform::UpdaterEntry;

// A specialization has to be declared in a namespace that encloses the template, which is why the
// platform namespace is closed above and reopened below.
template <>
struct tillerwise::core::json::RecordContract<FeedEntry> {
    static constexpr std::string_view name = "UpdateFeedPlatform";
    static constexpr auto fields =
        std::make_tuple(json::field("url", &FeedEntry::url), json::field("signature", &FeedEntry::signature));
    static constexpr unsigned options = json::kNoArrayForm;
};

template <>
struct tillerwise::core::json::RecordContract<UpdateFeed> {
    static constexpr std::string_view name = "UpdateFeed";
    static constexpr auto fields = std::make_tuple(
        json::field("version", &UpdateFeed::version), json::field("notes", &UpdateFeed::notes),
        json::field("pub_date", &UpdateFeed::pub_date), json::field("url", &UpdateFeed::url),
        json::field("signature", &UpdateFeed::signature), json::field("platforms", &UpdateFeed::platforms));
    static constexpr unsigned options = json::kNoArrayForm;
};

template <>
struct tillerwise::core::json::RecordContract<UpdaterEntry> {
    static constexpr std::string_view name = "UpdaterSettings";
    static constexpr auto fields =
        std::make_tuple(json::field("endpoints", &UpdaterEntry::endpoints), json::field("pubkey", &UpdaterEntry::pubkey));
    static constexpr unsigned options = json::kNoArrayForm | json::kRefuseUnknownKeys;
};

namespace tillerwise::shell::platform {

namespace {

// 1 MiB for a feed, 512 MiB for the archive and 1 GiB for the unpacked program, which has its own
// bound because a small compressed archive can expand to far more.
constexpr uint64_t kMaxFeedBytes = 1u << 20;
constexpr uint64_t kMaxArchiveBytes = 512ull << 20;
constexpr uint64_t kMaxProgramBytes = 1024ull << 20;

std::string base_name(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Removes a file when the scope ends, unless released.
struct TempFile {
    // Empty means there is nothing to remove. The path may be set before the file exists, since
    // unlink then fails without effect.
    std::string path;
    ~TempFile() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

// write may take fewer bytes than asked, so the loop moves on by what was taken: of 100 bytes with
// 60 written, 40 go into the next round.
core::Status<std::string> write_fd(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return core::err(std::string("cannot write the update: ") + std::strerror(errno));
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return core::unit;
}

}  // namespace

core::Status<std::string> extract_update_program(const std::string& archive_path, const std::string& name,
                                                 const std::string& out_path, uint64_t max_bytes) {
    archive* a = archive_read_new();
    archive_read_support_filter_all(a);
    archive_read_support_format_tar(a);
    archive_read_support_format_gnutar(a);
    if (archive_read_open_filename(a, archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
        // The text belongs to the archive object, so it is copied before the object is freed.
        const std::string message = archive_error_string(a) ? archive_error_string(a) : "unknown format";
        archive_read_free(a);
        return core::err("the update archive cannot be read: " + message);
    }
    archive_entry* entry = nullptr;
    // Stands as the answer when the archive ends without a match.
    core::Status<std::string> result = core::err("the update archive holds no " + name);
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        const char* entry_path = archive_entry_pathname(entry);
        // Only the last path component is compared, so app-1.2/bin/app matches the name app.
        // Directories and symbolic links of that name are passed over, and the first regular file
        // that matches ends the search.
        if (entry_path == nullptr || archive_entry_filetype(entry) != AE_IFREG || base_name(entry_path) != name) continue;
        // A header may carry no size, so this only refuses early; the running total below is what
        // bounds the output.
        if (archive_entry_size_is_set(entry) && static_cast<uint64_t>(archive_entry_size(entry)) > max_bytes) {
            result = core::err("the program in the update archive is too large");
            break;
        }
        // O_EXCL makes the open fail if the path already exists, even as a symbolic link, so no
        // existing file is overwritten.
        const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
        if (fd < 0) {
            result = core::err(system_error_text("cannot write the update to", out_path, errno));
            break;
        }
        result = core::unit;
        uint64_t total = 0;
        char buffer[1 << 16];
        for (;;) {
            const la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
            if (n == 0) break;
            if (n < 0) {
                result = core::err(std::string("the update archive is damaged: ") +
                                   (archive_error_string(a) ? archive_error_string(a) : "read error"));
                break;
            }
            total += static_cast<uint64_t>(n);
            // Checked before the write, so the output never grows past max_bytes.
            if (total > max_bytes) {
                result = core::err("the program in the update archive is too large");
                break;
            }
            auto written = write_fd(fd, buffer, static_cast<std::size_t>(n));
            if (!written) {
                result = written;
                break;
            }
        }
        // Flushing must come before the caller's rename; otherwise a crash could leave the
        // installed name on a file whose contents never reached storage. After a failure it is
        // skipped and the first message is kept.
        if (result && ::fsync(fd) != 0) result = core::err(system_error_text("cannot write the update to", out_path, errno));
        ::close(fd);
        break;
    }
    archive_read_free(a);
    return result;
}

// Chosen when compiled, so a 32-bit build on a 64-bit machine keeps asking for its own kind.
std::string updater_target() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#elif defined(__i386__)
    return "linux-i686";
#elif defined(__arm__)
    return "linux-armv7";
#else
    return "linux-unknown";
#endif
}

core::Result<std::unique_ptr<Updater>> Updater::from_settings(const ApplicationContext& context,
                                                              const std::string& install_path) {
    const json::Value* entry = context.configuration.plugins.find("updater");
    if (entry == nullptr) return core::err("the configuration has no updater settings");
    auto decoded = json::decode_value<UpdaterEntry>(*entry);
    if (!decoded) return core::err("invalid updater settings: " + decoded.error().message);
    auto key = parse_minisign_public_key_base64(decoded->pubkey);
    if (!key) return core::err(key.error());
    UpdaterSettings settings;
    settings.endpoints = std::move(decoded->endpoints);
    settings.key = *key;
    settings.current = context.package.version;
    settings.current_text = context.package.version_text;
    settings.target = updater_target();
    settings.install_path = install_path;
    return std::make_unique<Updater>(std::move(settings));
}

core::Result<std::optional<UpdateOffer>> read_update_feed(std::string_view body, const UpdaterSettings& settings) {
    auto feed = json::decode_bytes<UpdateFeed>(body);
    if (!feed) return core::err("invalid update feed: " + feed.error().message);
    const auto version = parse_semantic_version(feed->version);
    if (!version) return core::err("invalid update feed: the version " + feed->version + " is not a semantic version");
    // Equal or older versions end here with success and no offer, before the platform and URL
    // checks, so such a feed may lack a release for this target. With 1.2.0 installed, 1.2.0
    // compares as 0 and gives nothing, while 1.10.0 goes on.
    if (compare_versions(*version, settings.current) <= 0) return std::optional<UpdateOffer>();
    std::optional<std::string> url = feed->url;
    std::optional<std::string> signature = feed->signature;
    // A platforms entry replaces both top-level values, even with absent ones: an entry without a
    // signature does not borrow the top-level one.
    if (feed->platforms) {
        const auto it = feed->platforms->find(settings.target);
        if (it == feed->platforms->end()) return core::err("the update feed has no release for " + settings.target);
        url = it->second.url;
        signature = it->second.signature;
    }
    if (!url || url->empty()) return core::err("the update feed names no download URL");
    if (!signature || signature->empty()) return core::err("the update feed names no signature");
    if (!is_allowed_fetch_url(*url)) return core::err("the update download URL is not an HTTPS address");
    UpdateOffer offer;
    offer.current_version = settings.current_text;
    offer.version = feed->version;
    offer.date = feed->pub_date;
    offer.body = feed->notes;
    offer.url = *url;
    offer.signature = *signature;
    return std::optional<UpdateOffer>(std::move(offer));
}

core::Result<std::optional<UpdateOffer>> Updater::check(long timeout_ms) const {
    if (settings_.endpoints.empty()) return core::err("no update endpoint is configured");
    std::string failure;
    for (const std::string& endpoint : settings_.endpoints) {
        HttpGetOptions options;
        // Zero and negative timeouts become 30 seconds.
        options.timeout_ms = timeout_ms > 0 ? timeout_ms : 30000;
        options.max_bytes = kMaxFeedBytes;
        auto response = http_get(endpoint, options);
        if (!response) {
            failure = response.error();
            continue;
        }
        // 204 lies in the success range but has no body, so it must be handled before the feed is
        // parsed.
        if (response->status == 204) return std::optional<UpdateOffer>();
        if (response->status < 200 || response->status >= 300) {
            failure = "the update feed answered HTTP " + std::to_string(response->status);
            continue;
        }
        // The first successful answer decides: an invalid feed is returned as an error and later
        // endpoints are not asked.
        return read_update_feed(response->body, settings_);
    }
    return core::err(failure);
}

core::Status<std::string> Updater::download_and_install(const UpdateOffer& offer,
                                                        const std::function<void(const DownloadEvent&)>& on_event) const {
    // A malformed signature is refused before the network or the disk is touched.
    auto signature = parse_minisign_signature(offer.signature);
    if (!signature) return core::err(signature.error());
    const std::string folder = parent_folder(settings_.install_path);
    const std::string name = base_name(settings_.install_path);
    if (settings_.install_path.empty() || name.empty()) return core::err("the program's path is unknown");

    TempFile download{folder + "/." + name + ".update-" + random_hex(6) + ".download"};
    const int fd = ::open(download.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        // errno is saved first because later calls may change it. The file was not created here,
        // so the path is cleared to keep the destructor from deleting one that belongs to
        // something else.
        const int e = errno;
        download.path.clear();
        return core::err(system_error_text("cannot write the update beside", settings_.install_path, e));
    }
    MinisignVerifier verifier(settings_.key, *signature);
    core::Status<std::string> write_status = core::unit;
    HttpGetOptions options;
    options.timeout_ms = 0;
    options.max_bytes = kMaxArchiveBytes;
    options.on_start = [&](std::optional<uint64_t> length) {
        if (on_event) on_event({DownloadEvent::Kind::started, length, 0});
    };
    options.on_chunk = [&](std::string_view chunk) {
        // A failed write stops the transfer by returning false. The verifier sees a chunk only
        // once it is in the file, so the signature is checked over the bytes that were stored.
        write_status = write_fd(fd, chunk.data(), chunk.size());
        if (!write_status) return false;
        verifier.update(chunk);
        if (on_event) on_event({DownloadEvent::Kind::progress, std::nullopt, chunk.size()});
        return true;
    };
    auto response = http_get(offer.url, options);
    ::close(fd);
    // Tested before the response, so that a transfer stopped by a full disk is reported by its
    // cause.
    if (!write_status) return write_status;
    if (!response) return core::err(response.error());
    if (response->status < 200 || response->status >= 300) {
        return core::err("the update download answered HTTP " + std::to_string(response->status));
    }
    // Finished means the bytes have arrived; the signature check, the extraction or the rename can
    // still fail.
    if (on_event) on_event({DownloadEvent::Kind::finished, std::nullopt, 0});

    // Nothing of the download is used before its signature holds.
    auto verified = verifier.finish();
    if (!verified) return verified;

    // Kept in the install folder because rename cannot cross file systems. If extraction fails
    // midway, the destructor removes the partial file.
    TempFile program{folder + "/." + name + ".update-" + random_hex(6) + ".new"};
    auto extracted = extract_update_program(download.path, name, program.path, kMaxProgramBytes);
    if (!extracted) return extracted;
    // The rename is atomic: the install path names either the old program or the complete new one,
    // and a running process keeps its old file.
    if (::rename(program.path.c_str(), settings_.install_path.c_str()) != 0) {
        return core::err(system_error_text("cannot replace", settings_.install_path, errno));
    }
    program.path.clear();
    // Flushing the folder makes the rename itself survive a crash. Failures are ignored here
    // because the program is already replaced.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return core::unit;
}

}  // namespace tillerwise::shell::platform
