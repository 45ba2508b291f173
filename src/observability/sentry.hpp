#pragma once
// A client of the Sentry protocol, as far as crash reports need it: the DSN, the envelope and
// its authentication header, a client that runs the before-send filter, and the consent-gated
// transport that sends each envelope at once on a thread of its own and never retries.

#include "base/result.hpp"
#include "observability/event.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tillerwise::shell::observability {

inline constexpr std::string_view kClientIdentity = "tillerwise-native/1.0";
inline constexpr std::string_view kEnvelopeContentType = "application/x-sentry-envelope";
inline constexpr long kSendTimeoutMs = 2000;

struct Dsn {
    std::string scheme;  // "https" (or "http" to the loopback address)
    std::string public_key;
    std::string host;  // with ":port" when given
    std::string path;  // between the host and the project, "" or "/prefix"
    std::string project_id;
    std::string text;  // the whole DSN
};

core::Result<Dsn> parse_dsn(std::string_view text);
// "<scheme>://<host><path>/api/<project>/envelope/".
std::string envelope_url(const Dsn& dsn);
// "Sentry sentry_version=7, sentry_client=<identity>, sentry_key=<public key>".
std::string auth_header(const Dsn& dsn, std::string_view client_identity);

struct Envelope {
    std::string event_id;
    std::string event_json;
};
// Header line, item header line, the event's JSON and a line feed.
std::string serialize_envelope(const Envelope& envelope, const Dsn& dsn);

// One HTTP POST of the envelope; its answer is not looked at.
struct ConsentTransport {
    std::string url;
    std::string auth;
    Dsn dsn;

    // Drops the envelope unless consent is on; otherwise sends it on a new thread and waits.
    void send(Envelope envelope) const;
    bool flush(std::chrono::milliseconds) const { return true; }
    bool shutdown(std::chrono::milliseconds) const { return true; }
};

struct ClientOptions {
    std::string dsn;
    std::string release;
    std::string environment;
    std::string client_identity;
    std::function<std::optional<Event>(const Event&)> before_send;
};

std::shared_ptr<ConsentTransport> create_consent_transport(const ClientOptions& options);

class Client {
public:
    // Fails when the DSN cannot be read.
    static core::Result<std::shared_ptr<Client>> create(ClientOptions options);
    // Runs the before-send filter and hands what remains to the transport.
    void capture(Event event) const;
    bool flush(std::chrono::milliseconds timeout) const { return transport_->flush(timeout); }

private:
    ClientOptions options_;
    std::shared_ptr<ConsentTransport> transport_;
};

// 32 lowercase hexadecimal digits from the system's random source.
std::string new_event_id();

// The current time in seconds since the Unix epoch.
double now_seconds();

}  // namespace tillerwise::shell::observability
