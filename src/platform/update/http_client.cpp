/*
 * Fetches one address with a blocking libcurl transfer. The address is checked before a handle
 * exists, then libcurl calls back for each chunk, and the outcome is read from the flags the
 * callbacks left in a shared per-call record. An HTTP error status is not a failure here: the
 * caller gets the status with an empty body and must check it.
 */
#include "platform/update/http_client.hpp"

#include "platform/web/url.hpp"

#include <curl/curl.h>

#include <mutex>

namespace tillerwise::shell::platform {

bool is_allowed_fetch_url(std::string_view text) {
    const auto url = parse_url(text);
    if (!url || !url->has_authority || !url->userinfo.empty()) return false;
    if (url->scheme == "https") return true;
    return url->scheme == "http" && (url->host == "127.0.0.1" || url->host == "localhost" || url->host == "[::1]");
}

namespace {

// Lives on the stack of http_get and points at its locals, which is enough because the transfer
// ends before that function returns.
struct Transfer {
    const HttpGetOptions* options;
    CURL* curl;
    HttpGetResponse* response;
    uint64_t received = 0;
    bool started = false;
    bool too_large = false;
    bool aborted = false;
};

// The flag makes this idempotent, so both the chunk callback and the end of the transfer may call
// it.
void start(Transfer& t) {
    if (t.started) return;
    t.started = true;
    if (!t.options->on_start) return;
    curl_off_t length = -1;
    if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
        t.options->on_start(static_cast<uint64_t>(length));
    } else {
        t.options->on_start(std::nullopt);
    }
}

// Returning fewer bytes than were given makes libcurl stop with a write error, so each refusal
// sets a flag first to keep its real cause.
size_t on_data(char* data, size_t size, size_t count, void* user) {
    Transfer& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300) return n;  // error bodies are not kept
    // `received` never exceeds `max_bytes`, so the subtraction cannot wrap. With a limit of 1000
    // and 900 received, a chunk of 100 passes and one of 101 is refused before any of it is
    // delivered.
    if (n > t.options->max_bytes - t.received) {
        t.too_large = true;
        return 0;
    }
    t.received += n;
    start(t);
    if (t.options->on_chunk) {
        if (!t.options->on_chunk(std::string_view(data, n))) {
            t.aborted = true;
            return 0;
        }
    } else {
        t.response->body.append(data, n);
    }
    return n;
}

}  // namespace

core::Result<HttpGetResponse> http_get(const std::string& url, const HttpGetOptions& options) {
    if (!is_allowed_fetch_url(url)) return core::err("refused to fetch " + url + ": only HTTPS addresses are allowed");
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return core::err("the HTTP client cannot start");
    HttpGetResponse response;
    Transfer transfer{&options, curl, &response};
    const bool https = url.rfind("https:", 0) == 0;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, https ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeout_ms);
    // Connecting gets at most 15 seconds: a limit of 5000 is used as it is, while 30000 or 0 (no
    // overall limit) gives 15000.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options.timeout_ms > 0 && options.timeout_ms < 15000 ? options.timeout_ms : 15000L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Tillerwise-updater");
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    // Covers a successful answer without a body, for which no chunk callback ran. It must precede
    // the cleanup, since the handle is asked for the length.
    if (code == CURLE_OK && response.status >= 200 && response.status < 300) start(transfer);
    curl_easy_cleanup(curl);
    // The flags are tested before `code`, which for both cases holds only a general write error.
    if (transfer.too_large) return core::err("the answer from " + url + " is too large");
    if (transfer.aborted) return core::err("the download from " + url + " was stopped");
    if (code != CURLE_OK) return core::err("cannot fetch " + url + ": " + curl_easy_strerror(code));
    return response;
}

}  // namespace tillerwise::shell::platform
