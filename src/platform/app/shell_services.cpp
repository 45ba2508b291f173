/*
 * Answers the page's `shell:` commands. dispatch_shell_service checks the permission table, finds
 * the command in kOperations, checks that its service is registered and hands the responder to the
 * matching function. That function decodes its JSON arguments or raw body and either replies at
 * once or moves the responder into a dialog callback or worker task, which replies later. The
 * calls are linked through state kept in App: paths picked in a dialog enter the write scope that
 * fs.write_file and fs.open consult, and fs.open and updater.check store resources whose numbers
 * fs.write, the install call and resources.close take.
 */
#include "platform/app/shell_services.hpp"

#include "json/record.hpp"
#include "platform/app/app.hpp"
#include "platform/files/files.hpp"
#include "platform/ipc/resources.hpp"
#include "platform/update/updater.hpp"
#include "platform/web/url.hpp"
#include "text/utf8.hpp"

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tillerwise::shell::platform {
namespace {

struct FileOpenOptions {
    bool write = false;
    bool create = false;
    bool truncate = false;
    bool append = false;
    bool read = false;
};

struct FileOpenArgs {
    std::string path;
    FileOpenOptions options;
};

struct HandleArgs {
    uint64_t rid = 0;
};

struct CheckArgs {
    std::optional<double> timeout;
};

struct InstallArgs {
    uint64_t rid = 0;
    std::string channel;
};

struct OfferReply {
    uint64_t rid = 0;
    std::string current_version;
    std::string version;
    std::optional<std::string> date;
    std::optional<std::string> body;
};

struct ProgressData {
    std::optional<uint64_t> content_length;
    std::optional<uint64_t> chunk_length;
};

struct ProgressEvent {
    std::string event;
    std::optional<ProgressData> data;
};

}  // namespace
}  // namespace tillerwise::shell::platform

namespace tw = tillerwise::shell::platform;
namespace jsn = tillerwise::core::json;

// These contracts must follow the complete structs and precede the first decode_bytes or
// encode_text that uses them. They specialize a template of another namespace, so the platform
// namespace is closed above and opened again below. Member names map to the page's camelCase keys,
// such as default_path to "defaultPath".
template <>
struct tillerwise::core::json::RecordContract<tw::DialogFilter> {
    static constexpr std::string_view name = "DialogFilter";
    static constexpr auto fields = std::make_tuple(jsn::field("name", &tw::DialogFilter::name).defaulted(),
                                                   jsn::field("extensions", &tw::DialogFilter::extensions).defaulted());
};
template <>
struct tillerwise::core::json::RecordContract<tw::OpenDialogOptions> {
    static constexpr std::string_view name = "OpenDialogOptions";
    static constexpr auto fields = std::make_tuple(
        jsn::field("multiple", &tw::OpenDialogOptions::multiple).defaulted(),
        jsn::field("directory", &tw::OpenDialogOptions::directory).defaulted(),
        jsn::field("recursive", &tw::OpenDialogOptions::recursive).defaulted(),
        jsn::field("title", &tw::OpenDialogOptions::title).defaulted(),
        jsn::field("defaultPath", &tw::OpenDialogOptions::default_path).defaulted(),
        jsn::field("filters", &tw::OpenDialogOptions::filters).defaulted());
    static constexpr unsigned options = jsn::kNoArrayForm;
};
template <>
struct tillerwise::core::json::RecordContract<tw::SaveDialogOptions> {
    static constexpr std::string_view name = "SaveDialogOptions";
    static constexpr auto fields = std::make_tuple(jsn::field("title", &tw::SaveDialogOptions::title).defaulted(),
                                                   jsn::field("defaultPath", &tw::SaveDialogOptions::default_path).defaulted(),
                                                   jsn::field("filters", &tw::SaveDialogOptions::filters).defaulted());
    static constexpr unsigned options = jsn::kNoArrayForm;
};
template <>
struct tillerwise::core::json::RecordContract<tw::FileOpenOptions> {
    static constexpr std::string_view name = "OpenOptions";
    static constexpr auto fields = std::make_tuple(
        jsn::field("write", &tw::FileOpenOptions::write).defaulted(),
        jsn::field("create", &tw::FileOpenOptions::create).defaulted(),
        jsn::field("truncate", &tw::FileOpenOptions::truncate).defaulted(),
        jsn::field("append", &tw::FileOpenOptions::append).defaulted(),
        jsn::field("read", &tw::FileOpenOptions::read).defaulted());
    static constexpr unsigned options = jsn::kNoArrayForm;
};
template <>
struct tillerwise::core::json::RecordContract<tw::FileOpenArgs> {
    static constexpr std::string_view name = "FileOpenArgs";
    static constexpr auto fields = std::make_tuple(jsn::field("path", &tw::FileOpenArgs::path),
                                                   jsn::field("options", &tw::FileOpenArgs::options).defaulted());
    static constexpr unsigned options = jsn::kNoArrayForm;
};
template <>
struct tillerwise::core::json::RecordContract<tw::HandleArgs> {
    static constexpr std::string_view name = "HandleArgs";
    static constexpr auto fields = std::make_tuple(jsn::field("rid", &tw::HandleArgs::rid));
    static constexpr unsigned options = jsn::kNoArrayForm;
};
template <>
struct tillerwise::core::json::RecordContract<tw::CheckArgs> {
    static constexpr std::string_view name = "UpdateCheckOptions";
    static constexpr auto fields = std::make_tuple(jsn::field("timeout", &tw::CheckArgs::timeout));
    static constexpr unsigned options = jsn::kNoArrayForm;
};
template <>
struct tillerwise::core::json::RecordContract<tw::InstallArgs> {
    static constexpr std::string_view name = "UpdateInstallArgs";
    static constexpr auto fields = std::make_tuple(jsn::field("rid", &tw::InstallArgs::rid),
                                                   jsn::field("channel", &tw::InstallArgs::channel).defaulted());
    static constexpr unsigned options = jsn::kNoArrayForm;
};

template <>
struct tillerwise::core::json::RecordContract<tw::OfferReply> {
    static constexpr std::string_view name = "UpdateOffer";
    static constexpr auto fields = std::make_tuple(
        jsn::field("rid", &tw::OfferReply::rid), jsn::field("currentVersion", &tw::OfferReply::current_version),
        jsn::field("version", &tw::OfferReply::version), jsn::field("date", &tw::OfferReply::date),
        jsn::field("body", &tw::OfferReply::body));
};
template <>
struct tillerwise::core::json::RecordContract<tw::ProgressData> {
    static constexpr std::string_view name = "DownloadEventData";
    static constexpr auto fields =
        std::make_tuple(jsn::field("contentLength", &tw::ProgressData::content_length).omit_when_absent(),
                        jsn::field("chunkLength", &tw::ProgressData::chunk_length).omit_when_absent());
};
template <>
struct tillerwise::core::json::RecordContract<tw::ProgressEvent> {
    static constexpr std::string_view name = "DownloadEvent";
    static constexpr auto fields = std::make_tuple(jsn::field("event", &tw::ProgressEvent::event),
                                                   jsn::field("data", &tw::ProgressEvent::data).omit_when_absent());
};

namespace tillerwise::shell::platform {
namespace {

// Owns a descriptor opened by fs_open. Shared pointers decide its lifetime, so a write still
// queued on a worker keeps the file open after the page has closed the handle.
class OpenFile : public Resource {
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile() override {
        if (fd_ >= 0) ::close(fd_);
    }
    Status<std::string> write(std::string_view data) {
        // Held for the whole loop, so that the pieces of two writes running on different workers
        // cannot mix.
        std::lock_guard<std::mutex> lock(mutex_);
        // A write may take fewer bytes than asked: of 10 bytes with 6 accepted, the next round
        // sends the other 4. An error midway leaves the earlier bytes in the file.
        while (!data.empty()) {
            const ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return core::err(std::string("cannot write the file: ") + std::strerror(errno));
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return core::unit;
    }

private:
    std::mutex mutex_;
    int fd_;
};

// Keeps a found offer between the check and the install, so the page passes only its number and
// the installer gets the offer as the updater returned it.
class HeldOffer : public Resource {
public:
    explicit HeldOffer(UpdateOffer offer) : offer(std::move(offer)) {}
    UpdateOffer offer;
};

// Fills `out` only on success. A false result means that the responder has already been given the
// rejection, so the caller must return without replying again; on true the responder is still
// unused and may be moved on.
template <typename T>
bool decode_args(const IpcCall& call, IpcResponder& responder, T& out) {
    if (call.body.kind != IpcBody::Kind::json) {
        responder.reject_message("invalid args for command " + call.command + ": a JSON argument object is required");
        return false;
    }
    auto decoded = core::json::decode_bytes<T>(call.body.data);
    if (!decoded) {
        responder.reject_message("invalid args for command " + call.command + ": " + decoded.error().message);
        return false;
    }
    out = std::move(decoded).value();
    return true;
}

// Builds a JSON array by hand: `/a` and `/b` give ["/a","/b"], and an empty list gives []. Paths
// are bytes that need not be UTF-8, so each is converted first, which may change bytes that are
// not valid text.
std::string path_list_json(const std::vector<std::string>& paths) {
    std::string out = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) out += (i ? "," : "") + json_string(core::text::to_utf8_lossy(paths[i]));
    return out + "]";
}

struct Operation {
    std::string_view command;
    Service service;
    void (*run)(App& app, IpcCall& call, IpcResponder responder);
};

void app_version(App& app, IpcCall&, IpcResponder responder) { responder.resolve_json(json_string(app.backend().version())); }

void dialog_open(App& app, IpcCall& call, IpcResponder responder) {
    OpenDialogOptions options;
    if (!decode_args(call, responder, options)) return;
    DialogProvider* dialogs = app.backend().dialogs();
    if (dialogs == nullptr) return responder.reject_message("dialogs are not available in this shell");
    // The shared pointer keeps the callback copyable, as std::function requires. The flags are
    // copied because `options` is a local, and the App is captured by plain pointer, so it must
    // outlive the dialog.
    auto shared = std::make_shared<IpcResponder>(std::move(responder));
    App* self = &app;
    const bool multiple = options.multiple;
    // Recursion counts only for a folder dialog: with directory false and recursive true, a picked
    // file is allowed by itself.
    const bool recursive = options.directory && options.recursive;
    dialogs->open(app.window(call.window), options, [self, shared, multiple, recursive](std::vector<std::string> paths) {
        // The scopes are widened before the reply goes out, so the page's next call on a picked
        // path already passes. Writing is granted for the path itself; only the access scope can
        // take in what lies below a folder.
        for (const std::string& p : paths) {
            self->write_scope().allow(p, false);
            self->access_scope().allow(p, recursive);
        }
        // Cancelling yields null even when several files could be picked. Otherwise `multiple`
        // decides between an array and a single string, so one file picked with `multiple` set
        // still comes as an array.
        if (paths.empty()) return shared->resolve_json("null");
        if (multiple) return shared->resolve_json(path_list_json(paths));
        shared->resolve_json(json_string(core::text::to_utf8_lossy(paths.front())));
    });
}

void dialog_save(App& app, IpcCall& call, IpcResponder responder) {
    SaveDialogOptions options;
    if (!decode_args(call, responder, options)) return;
    DialogProvider* dialogs = app.backend().dialogs();
    if (dialogs == nullptr) return responder.reject_message("dialogs are not available in this shell");
    auto shared = std::make_shared<IpcResponder>(std::move(responder));
    App* self = &app;
    dialogs->save(app.window(call.window), options, [self, shared](std::optional<std::string> path) {
        if (!path) return shared->resolve_json("null");
        self->write_scope().allow(*path, false);
        self->access_scope().allow(*path, false);
        shared->resolve_json(json_string(core::text::to_utf8_lossy(*path)));
    });
}

void fs_write_file(App& app, IpcCall& call, IpcResponder responder) {
    const std::string* header = call.header(kPathHeader);
    if (call.body.kind != IpcBody::Kind::raw || header == nullptr) {
        return responder.reject_message("invalid args for command " + call.command + ": a raw body and a path are required");
    }
    // Decoded first, so that the scope check, the write and the error text all use the same
    // string: `/tmp/a%20b` is checked and written as `/tmp/a b`.
    const std::string path = percent_decode(*header);
    if (!app.write_scope().allows(path)) return responder.reject_message("forbidden path: " + path);
    auto shared = std::make_shared<IpcResponder>(std::move(responder));
    // The body is moved out of the call, which is only borrowed here, since the worker may run
    // after this function has returned.
    auto bytes = std::make_shared<std::string>(std::move(call.body.data));
    app.workers().post([shared, bytes, path] {
        auto written = write_file_atomic(path, *bytes);
        if (!written) return shared->reject_message(written.error());
        shared->resolve_json("null");
    });
}

void fs_open(App& app, IpcCall& call, IpcResponder responder) {
    FileOpenArgs args;
    if (!decode_args(call, responder, args)) return;
    // Only write true with read false passes; `append` without `write` is refused as well.
    if (args.options.read || !args.options.write) return responder.reject_message("files can only be opened for writing");
    if (!app.write_scope().allows(args.path)) return responder.reject_message("forbidden path: " + args.path);
    // O_CLOEXEC keeps the descriptor out of programs that the process later executes. Without
    // `create` a missing file is an error, and without `truncate` or `append` writing starts at
    // the beginning, over the old content.
    int flags = O_WRONLY | O_CLOEXEC;
    if (args.options.create) flags |= O_CREAT;
    if (args.options.truncate) flags |= O_TRUNC;
    if (args.options.append) flags |= O_APPEND;
    const int fd = ::open(args.path.c_str(), flags, 0644);
    if (fd < 0) return responder.reject_message(system_error_text("cannot open", args.path, errno));
    const uint64_t rid = app.resources().add(std::make_shared<OpenFile>(fd));
    responder.resolve_json(std::to_string(rid));
}

void fs_write(App& app, IpcCall& call, IpcResponder responder) {
    const std::string* header = call.header(kHandleHeader);
    uint64_t rid = 0;
    if (header != nullptr) {
        for (char c : *header) {
            // Stops at the first character that is not a digit, or before the number could
            // overflow, and falls back to 0. The limit is (18446744073709551615 - 9) / 10 =
            // 1844674407370955160; times ten plus the largest digit, that gives
            // 18446744073709551609, which still fits.
            if (c < '0' || c > '9' || rid > (UINT64_MAX - 9) / 10) {
                rid = 0;
                break;
            }
            rid = rid * 10 + static_cast<uint64_t>(c - '0');
        }
    }
    // A missing, empty or malformed header is looked up as handle 0. The task below captures the
    // pointer, not the number, so it needs no second lookup.
    auto file = app.resources().get_as<OpenFile>(rid);
    if (call.body.kind != IpcBody::Kind::raw || !file) return responder.reject_message("invalid file handle");
    auto shared = std::make_shared<IpcResponder>(std::move(responder));
    auto bytes = std::make_shared<std::string>(std::move(call.body.data));
    app.workers().post([shared, bytes, file] {
        auto written = file->write(*bytes);
        if (!written) return shared->reject_message(written.error());
        shared->resolve_json(std::to_string(bytes->size()));
    });
}

void resources_close(App& app, IpcCall& call, IpcResponder responder) {
    HandleArgs args;
    if (!decode_args(call, responder, args)) return;
    app.resources().close(args.rid);
    responder.resolve_json("null");
}

// Any return from restart_process is answered as a failure, even a successful result, which has no
// error text and so gets a fixed one.
void process_restart(App& app, IpcCall&, IpcResponder responder) {
    auto restarted = restart_process(app.program_path(), process_arguments());
    responder.reject_message(restarted ? std::string("restart failed") : restarted.error());
}

void updater_check(App& app, IpcCall& call, IpcResponder responder) {
    CheckArgs args;
    if (!decode_args(call, responder, args)) return;
    Updater* updater = app.updater();
    if (updater == nullptr) return responder.reject_message("the updater is not available");
    // The range test comes before the cast because converting a double that does not fit in a long
    // is undefined. A fraction is cut off, 1500.7 becoming 1500; a missing value, 0.5, 3600000 or
    // NaN gives 30000.
    const long timeout = args.timeout && *args.timeout >= 1 && *args.timeout < 3.6e6 ? static_cast<long>(*args.timeout) : 30000;
    auto shared = std::make_shared<IpcResponder>(std::move(responder));
    App* self = &app;
    app.workers().post([self, updater, shared, timeout] {
        auto offer = updater->check(timeout);
        if (!offer) return shared->reject_message(offer.error());
        if (!*offer) return shared->resolve_json("null");
        const UpdateOffer& o = **offer;
        // The offer is stored first because its number is part of the reply; the page sends it
        // back as `rid` to install this very offer.
        const uint64_t rid = self->resources().add(std::make_shared<HeldOffer>(o));
        shared->resolve_json(core::json::encode_text(OfferReply{rid, o.current_version, o.version, o.date, o.body}));
    });
}

void updater_download_and_install(App& app, IpcCall& call, IpcResponder responder) {
    InstallArgs args;
    if (!decode_args(call, responder, args)) return;
    Updater* updater = app.updater();
    // The shared pointer goes into the task, so the offer outlives a close of its handle during
    // the download.
    auto held = app.resources().get_as<HeldOffer>(args.rid);
    if (updater == nullptr || !held) return responder.reject_message("the update offer is no longer available");
    auto shared = std::make_shared<IpcResponder>(std::move(responder));
    App* self = &app;
    const std::string window = call.window;
    const std::string event = channel_event_name(args.channel);
    app.workers().post([self, updater, held, shared, window, event] {
        // Turns download events into page events. It captures by reference, so it may be called
        // only until download_and_install returns. Without a channel the progress is dropped, but
        // the final reply is still sent.
        auto installed = updater->download_and_install(held->offer, [&](const DownloadEvent& e) {
            if (event.empty()) return;
            ProgressEvent progress;
            switch (e.kind) {
                // A chunk of 4096 bytes is sent as
                // {"event":"Progress","data":{"chunkLength":4096}}, while Finished has no `data`
                // key at all.
                case DownloadEvent::Kind::started: progress = {"Started", ProgressData{e.content_length, std::nullopt}}; break;
                case DownloadEvent::Kind::progress: progress = {"Progress", ProgressData{std::nullopt, e.chunk_length}}; break;
                case DownloadEvent::Kind::finished: progress = {"Finished", std::nullopt}; break;
            }
            (void)self->emit_to(window, event, core::json::encode_text(progress));
        });
        if (!installed) return shared->reject_message(installed.error());
        shared->resolve_json("null");
    });
}

// A new command needs a row here as well as an entry in the permission table. The order does not
// matter, as the names are distinct. The service given for app.version and resources.close is not
// consulted, because the dispatcher exempts these two.
constexpr Operation kOperations[] = {
    {"shell:app.version", Service::process, app_version},
    {"shell:dialog.open", Service::dialog, dialog_open},
    {"shell:dialog.save", Service::dialog, dialog_save},
    {"shell:fs.write_file", Service::fs, fs_write_file},
    {"shell:fs.open", Service::fs, fs_open},
    {"shell:fs.write", Service::fs, fs_write},
    {"shell:resources.close", Service::process, resources_close},
    {"shell:process.restart", Service::process, process_restart},
    {"shell:updater.check", Service::updater, updater_check},
    {"shell:updater.download_and_install", Service::updater, updater_download_and_install},
};

}  // namespace

// Joins prefix and id, so "7" gives "shell:channel:7". An empty id stays empty, which
// updater_download_and_install takes to mean that no progress is wanted.
std::string channel_event_name(std::string_view id) {
    if (id.empty()) return {};
    return "shell:channel:" + std::string(id);
}

// Each path uses the responder once: for a rejection here or for the move into the operation. An
// unknown command is reported before a missing permission, and that before a missing service, so
// an operation starts only after all three checks.
void dispatch_shell_service(App& app, IpcCall& call, IpcResponder responder, bool local) {
    const PermissionAuthority& authority = app.context().permissions;
    if (!authority.knows(call.command)) return responder.reject_message("Command " + call.command + " not found");
    if (!authority.allows(call.command, call.window, local)) {
        return responder.reject_message(call.command + " not allowed: the window " + call.window +
                                        " holds no permission for it");
    }
    for (const Operation& op : kOperations) {
        if (op.command != call.command) continue;
        // The version query and handles belong to the shell itself; the rest to their services.
        const bool built_in = op.command == "shell:app.version" || op.command == "shell:resources.close";
        if (!built_in && !app.has_service(op.service)) {
            return responder.reject_message(call.command + " is not available: its service is not registered");
        }
        return op.run(app, call, std::move(responder));
    }
    // Reached when the permission table knows and allows the command but no row implements it.
    responder.reject_message(call.command + " is not available in this shell");
}

}  // namespace tillerwise::shell::platform
