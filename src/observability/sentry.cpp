/*
 * Turns an event into a Sentry envelope and posts it with libcurl, provided that consent holds.
 * Client::capture fills in an id, runs the before_send hook, serialises the result and hands it to
 * the transport. The transport notes the consent generation and starts a thread, which checks
 * consent again just before posting. The caller waits for that thread, so a capture blocks until
 * the attempt is over. Failures on the way lose the envelope without a report to the caller.
 */
#include "observability/sentry.hpp"

#include "json/writer.hpp"
#include "observability/observability.hpp"
#include "observability/seams.hpp"
#include "platform/update/http_client.hpp"
#include "platform/web/random.hpp"
#include "platform/web/url.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>
#include <thread>

namespace tillerwise::shell::observability {

namespace {

namespace json = core::json;

// An unset value leaves its key out instead of writing null; a value that is set but empty is
// still written.
void write_optional_text(json::ObjectWriter& o, std::string_view key, const std::optional<std::string>& value) {
    if (value) json::write_string(o.key(key), *value);
}

void write_texts(core::text::TextBuffer& out, const std::vector<std::string>& texts) {
    out.append("[");
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out.append(",");
        json::write_string(out, texts[i]);
    }
    out.append("]");
}

// Addresses travel as text, 255 as "0xff", because many JSON readers hold numbers as doubles and
// lose digits above 2^53. The longest result is 18 characters and the terminator, which fits the
// buffer.
void write_hex_address(core::text::TextBuffer& out, uint64_t address) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
    json::write_string(out, text);
}

void write_frame(core::text::TextBuffer& out, const Frame& f) {
    json::ObjectWriter o(out);
    write_optional_text(o, "function", f.function);
    write_optional_text(o, "symbol", f.symbol);
    write_optional_text(o, "module", f.module);
    write_optional_text(o, "package", f.package);
    write_optional_text(o, "filename", f.filename);
    write_optional_text(o, "abs_path", f.abs_path);
    if (f.lineno) json::write_u64(o.key("lineno"), *f.lineno);
    if (f.colno) json::write_u64(o.key("colno"), *f.colno);
    if (!f.pre_context.empty()) write_texts(o.key("pre_context"), f.pre_context);
    write_optional_text(o, "context_line", f.context_line);
    if (!f.post_context.empty()) write_texts(o.key("post_context"), f.post_context);
    if (f.in_app) json::write_bool(o.key("in_app"), *f.in_app);
    if (!f.vars.empty()) {
        json::ObjectWriter vars(o.key("vars"));
        for (const auto& [k, v] : f.vars) json::write_string(vars.key(k), v);
        // Closed before the outer object goes on, as both write into the same buffer.
        vars.close();
    }
    if (f.instruction_addr) write_hex_address(o.key("instruction_addr"), *f.instruction_addr);
    if (f.symbol_addr) write_hex_address(o.key("symbol_addr"), *f.symbol_addr);
    write_optional_text(o, "addr_mode", f.addr_mode);
    o.close();
}

void write_stacktrace(core::text::TextBuffer& out, const Stacktrace& s) {
    json::ObjectWriter o(out);
    // key returns the buffer to write the value into, so the array's brackets and commas are
    // written by hand here.
    core::text::TextBuffer& frames = o.key("frames");
    frames.append("[");
    for (std::size_t i = 0; i < s.frames.size(); ++i) {
        if (i > 0) frames.append(",");
        write_frame(frames, s.frames[i]);
    }
    frames.append("]");
    if (!s.registers.empty()) {
        json::ObjectWriter regs(o.key("registers"));
        for (const auto& [k, v] : s.registers) write_hex_address(regs.key(k), v);
        regs.close();
    }
    o.close();
}

void write_exception(core::text::TextBuffer& out, const Exception& e) {
    json::ObjectWriter o(out);
    json::write_string(o.key("type"), e.type);
    write_optional_text(o, "value", e.value);
    write_optional_text(o, "module", e.module);
    if (e.stacktrace) write_stacktrace(o.key("stacktrace"), *e.stacktrace);
    if (e.raw_stacktrace) write_stacktrace(o.key("raw_stacktrace"), *e.raw_stacktrace);
    if (e.thread_id) json::write_u64(o.key("thread_id"), *e.thread_id);
    if (e.mechanism) {
        json::ObjectWriter m(o.key("mechanism"));
        json::write_string(m.key("type"), *e.mechanism);
        m.close();
    }
    o.close();
}

// RFC 3339 in UTC with seconds.
std::string rfc3339_now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    // The reentrant form, since this runs on the sending thread and gmtime shares one static
    // result.
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

void post_envelope(const std::string& url, const std::string& auth, const std::string& body) {
    // The global set-up has to happen once for the process, while each send has a thread of its
    // own.
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return;
    struct curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("X-Sentry-Auth: " + auth).c_str());
    headers = curl_slist_append(headers, ("Content-Type: " + std::string(kEnvelopeContentType)).c_str());
    // A header name without a value removes that header, so curl does not hold back a larger body
    // while waiting for a 100 Continue reply.
    headers = curl_slist_append(headers, "Expect:");
    const bool https = url.rfind("https:", 0) == 0;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Restricts the transfer to the scheme of the address. With redirects off as well, the key and
    // the body go to no host but the one in the URL.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, https ? "https" : "http");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps curl from using signals for its timeouts, which is needed in a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The whole request, name resolution included.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kSendTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // curl keeps only the pointer, so body must live until the transfer ends. The explicit size on
    // the next line makes the length independent of zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // Discards the reply, which curl would otherwise print to standard output. Returning the full
    // size tells curl that the data was taken; any other count would abort the transfer. The plus
    // sign turns the lambda into the plain function pointer that a variadic call needs.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
    curl_easy_perform(curl);
    // Freed only after the transfer, because curl does not copy the header list.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}

// Takes its arguments by value, so the thread depends on no object of the caller.
void diagnostics_sender_thread(std::string url, std::string auth, Envelope envelope, Dsn dsn, uint64_t generation) {
    // An exception that left a thread's function would end the whole program.
    try {
        const std::string body = serialize_envelope(envelope, dsn);
        if (seams().before_consent_check) seams().before_consent_check();
        // The flag alone would miss consent that was withdrawn and given again in between; a
        // changed generation drops the envelope in that case too. Serialising is done by now, so
        // little time passes between this check and the post. A post that has begun is not
        // interrupted.
        if (!state().reporting_consent.load() || state().consent_generation.load() != generation) return;
        post_envelope(url, auth, body);
    } catch (...) {
        // A failure of the send loses the one envelope, silently.
    }
}

}  // namespace

core::Result<Dsn> parse_dsn(std::string_view text) {
    auto url = platform::parse_url(text);
    if (!url || !url->has_authority) return core::err("the DSN is not an address");
    // Lets plain HTTP through for now; the address check at the end of the function decides on it.
    if (url->scheme != "https" && url->scheme != "http") return core::err("the DSN must be an HTTPS address");
    Dsn dsn;
    dsn.scheme = url->scheme;
    const std::string_view user(url->userinfo);
    // Older DSNs hold a secret after a colon; only the part before it is used. Without a colon,
    // substr takes the whole text.
    dsn.public_key = std::string(user.substr(0, user.find(':')));
    if (dsn.public_key.empty()) return core::err("the DSN has no public key");
    dsn.host = url->host;
    if (url->port) dsn.host += ":" + std::to_string(*url->port);
    const std::string_view path(url->path);
    const std::size_t slash = path.rfind('/');
    // The project is whatever follows the last slash, so an address ending in a slash is refused.
    if (slash == std::string_view::npos || slash + 1 >= path.size()) return core::err("the DSN has no project");
    dsn.project_id = std::string(path.substr(slash + 1));
    dsn.path = std::string(path.substr(0, slash));
    dsn.text = std::string(text);
    // Plain HTTP only to the loopback address.
    if (!platform::is_allowed_fetch_url(envelope_url(dsn))) return core::err("the DSN must be an HTTPS address");
    return dsn;
}

std::string envelope_url(const Dsn& dsn) {
    // path is empty or starts with a slash and has lost the one before the project, so the parts
    // join without a doubled slash.
    return dsn.scheme + "://" + dsn.host + dsn.path + "/api/" + dsn.project_id + "/envelope/";
}

std::string auth_header(const Dsn& dsn, std::string_view client_identity) {
    return "Sentry sentry_version=7, sentry_client=" + std::string(client_identity) + ", sentry_key=" + dsn.public_key;
}

// An envelope is a sequence of lines: its header, the header of the item, then the item itself.
// Each object must be closed before the newline that ends its line.
std::string serialize_envelope(const Envelope& envelope, const Dsn& dsn) {
    core::text::TextBuffer out;
    {
        json::ObjectWriter header(out);
        json::write_string(header.key("event_id"), envelope.event_id);
        json::write_string(header.key("dsn"), dsn.text);
        json::write_string(header.key("sent_at"), rfc3339_now());
        header.close();
    }
    out.append("\n");
    {
        json::ObjectWriter item(out);
        json::write_string(item.key("type"), "event");
        // The length in bytes, by which the receiver finds the end of the item. It must describe
        // exactly the text appended below.
        json::write_u64(item.key("length"), envelope.event_json.size());
        json::write_string(item.key("content_type"), "application/json");
        item.close();
    }
    out.append("\n");
    out.append(envelope.event_json);
    out.append("\n");
    return std::string(out.view());
}

std::string event_json(const Event& e) {
    core::text::TextBuffer out;
    json::ObjectWriter o(out);
    json::write_string(o.key("event_id"), e.event_id);
    json::write_string(o.key("level"), e.level);
    json::write_f64(o.key("timestamp"), e.timestamp);
    write_optional_text(o, "message", e.message);
    write_optional_text(o, "platform", e.platform);
    write_optional_text(o, "release", e.release);
    write_optional_text(o, "dist", e.dist);
    write_optional_text(o, "environment", e.environment);
    write_optional_text(o, "logger", e.logger);
    write_optional_text(o, "server_name", e.server_name);
    if (!e.tags.empty()) {
        json::ObjectWriter tags(o.key("tags"));
        for (const auto& [k, v] : e.tags) json::write_string(tags.key(k), v);
        tags.close();
    }
    if (!e.fingerprint.empty()) write_texts(o.key("fingerprint"), e.fingerprint);
    if (!e.exceptions.empty()) {
        // Sentry expects the list inside an object, as {"values":[...]}, even for a single
        // exception.
        json::ObjectWriter exc(o.key("exception"));
        core::text::TextBuffer& values = exc.key("values");
        values.append("[");
        for (std::size_t i = 0; i < e.exceptions.size(); ++i) {
            if (i > 0) values.append(",");
            write_exception(values, e.exceptions[i]);
        }
        values.append("]");
        exc.close();
    }
    // Written as they are after the known fields, so their keys must differ from those above.
    for (const auto& [k, v] : e.other) json::write_value(o.key(k), v);
    o.close();
    return std::string(out.view());
}

void ConsentTransport::send(Envelope envelope) const {
    if (!state().reporting_consent.load()) return;
    // Read before the thread starts, so that any later change shows up in the thread's comparison.
    const uint64_t generation = state().consent_generation.load();
    try {
        std::thread sender(diagnostics_sender_thread, url, auth, std::move(envelope), dsn, generation);
        // Makes the send synchronous: the caller may be held for about kSendTimeoutMs, but can end
        // the process afterwards without cutting off the request.
        sender.join();
    } catch (...) {
        // No thread could be started (or it ended by a failure): the envelope is lost.
    }
}

std::shared_ptr<ConsentTransport> create_consent_transport(const ClientOptions& options) {
    auto dsn = parse_dsn(options.dsn);
    // An unusable DSN gives null, which Client::create turns into an error.
    if (!dsn) return nullptr;
    auto transport = std::make_shared<ConsentTransport>();
    transport->url = envelope_url(*dsn);
    transport->auth = auth_header(*dsn, options.client_identity);
    // Comes last, because the address and the header above are still built from the DSN that is
    // moved away here.
    transport->dsn = std::move(dsn).value();
    return transport;
}

core::Result<std::shared_ptr<Client>> Client::create(ClientOptions options) {
    // Built before options is moved into the client, as it reads the DSN and the client identity.
    auto transport = create_consent_transport(options);
    if (!transport) return core::err("the reporting endpoint is not a Sentry DSN");
    auto client = std::shared_ptr<Client>(new Client());
    client->options_ = std::move(options);
    client->transport_ = std::move(transport);
    return client;
}

void Client::capture(Event event) const {
    // Set before the hook runs, since filter_outgoing_event copies the id into the event it
    // rebuilds.
    if (event.event_id.empty()) event.event_id = new_event_id();
    // Without a hook the event goes out unfiltered.
    std::optional<Event> kept = options_.before_send ? options_.before_send(event) : std::optional<Event>(event);
    if (!kept) return;
    // Both the id and the JSON come from the kept event, so the envelope header and the body name
    // the same id.
    Envelope envelope{kept->event_id, event_json(*kept)};
    transport_->send(std::move(envelope));
}

std::string new_event_id() { return platform::random_hex(16); }

double now_seconds() {
    using namespace std::chrono;
    // Wall-clock time since the Unix epoch, with the fraction of the second kept by the conversion
    // to double.
    return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

}  // namespace tillerwise::shell::observability
