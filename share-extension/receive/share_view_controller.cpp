/*
 * Runs one share from arguments to opened application. Arguments are checked before a batch
 * exists, then files are copied, the batch is marked ready and its files are handed to the
 * application. The batch path goes back through a reference as soon as the folder exists, so
 * receive can remove it after a failure at any later step.
 */
#include "receive/share_view_controller.hpp"

#include "receive/desktop_entry.hpp"
#include "receive/share_arguments.hpp"
#include "store/incoming_log_store.hpp"

#include <cstdio>
#include <cstdlib>

namespace tillerwise::share {

Status ShareViewController::receive() {
    if (started_) return ok();
    started_ = true;
    std::string batch;
    Status received = receive_into(batch);
    // An empty path means that no batch was begun. The result of the removal is dropped so that
    // the first error is the one reported.
    if (!received && !batch.empty()) (void)IncomingLogStore::remove(batch);
    return received;
}

Status ShareViewController::receive_into(std::string& batch) {
    auto root = IncomingLogStore::local_root();
    if (!root) return root.error();
    auto items = gather_shared_items(arguments_);
    if (!items) return items.error();
    auto begun = IncomingLogStore::begin(*root);
    if (!begun) return begun.error();
    batch = *begun;
    for (const SharedItem& item : *items) {
        auto path = local_path_of(item.location);
        if (!path) return path.error();
        const std::optional<std::string> name =
            item.representation ? std::optional<std::string>(IncomingLogStore::representation_name(*path, item.suggested_name))
                                : std::nullopt;
        if (auto copied = IncomingLogStore::copy(*path, batch, name); !copied) return copied.error();
    }
    if (auto finished = IncomingLogStore::finish(batch); !finished) return finished.error();
    // local_root has already failed for an unset HOME, so the pointer is not null here; that call
    // must stay ahead of this line.
    const std::string home = std::getenv("HOME");
    auto exec = application_exec(home, containing_app_id(home));
    if (!exec) return exec.error();
    auto files = IncomingLogStore::files(batch);
    if (!files) return files.error();
    return open_files_with(*exec, *files);
}

std::string ShareViewController::alert_message(const ShareError& error) {
    return std::string(kAlertAdvice) + error.description;
}

int ShareViewController::show_result(ShareAlertView* view, const std::string& title, const std::string& message,
                                     bool failed) {
    // Standard error comes first, because show_alert blocks until the user dismisses it and the
    // view may be null.
    std::fprintf(stderr, "tillerwise-share: %s\n%s\n", title.c_str(), message.c_str());
    std::fflush(stderr);
    if (view != nullptr) view->show_alert(title, message);
    return finish(failed);
}

}  // namespace tillerwise::share
