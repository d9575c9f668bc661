#include "backend/enroll.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <thread>
#include <vector>

#include "backend/backend.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/url.hpp"

namespace qor::backend {
namespace {

constexpr int kIdentityAttempts = 3;

// The pause between attempts as the retry line shows it: "5s" for whole
// seconds (every pause the agent itself uses), milliseconds otherwise.
std::string pause_text(std::chrono::milliseconds pause) {
    if (pause.count() % 1000 == 0) {
        return fmt::format("{}s", pause.count() / 1000);
    }
    return fmt::format("{}ms", pause.count());
}

// A reply record whose members are all strings, in the order of `fields`.
Result<std::vector<std::string>> read_strings(std::string_view text, std::string_view name,
                                              std::initializer_list<std::string_view> fields) {
    auto value = json::parse(text);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    auto reader = json::StructReader::open(*value, name, fields);
    if (!reader) {
        return std::unexpected(std::move(reader.error()));
    }
    std::vector<std::string> out;
    for (const std::string_view field : fields) {
        auto member = reader->required(field);
        if (!member) {
            return std::unexpected(std::move(member.error()));
        }
        auto string = json::as_string(**member);
        if (!string) {
            return std::unexpected(std::move(string.error()));
        }
        out.push_back(std::move(*string));
    }
    return out;
}

Result<EnrollmentResponse> enroll_attempt(const std::string& enrollment_token, const std::string& name) {
    BackendPost post = backend_post("enroll", enrollment_token, true);
    post.request.body = url::form_encode({{"label", name}});
    post.request.max_body = net::kMaxTextBody;
    post.request.body_unused = false;
    auto reply = post.send();
    if (!reply) {
        return std::unexpected(reply.error().to_error());
    }
    auto text = net::read_text(*reply);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    auto parsed = read_strings(*text, "EnrollmentResponse", {"device_id", "device_token"});
    if (!parsed) {
        return fail("can't parse enrollment response");
    }
    for (const auto& [key, value] :
         {std::pair<std::string_view, const std::string&>{"device_id", (*parsed)[0]},
          {"device_token", (*parsed)[1]}}) {
        if (auto safe = config::check_header_value(key, value); !safe) {
            // The retry line shows only the message, so the key goes into it.
            return fail(fmt::format("invalid enrollment response: {}", safe.error().message()));
        }
    }
    return EnrollmentResponse{std::move((*parsed)[0]), std::move((*parsed)[1])};
}

Result<Identity> identity_attempt(const std::string& device_token, const std::string& device_id) {
    constexpr std::string_view kFailed = "error fetching identity from server";
    net::Request request;
    request.url = backend_base_url() + "identity";
    request.headers = {{"Authorization", "Bearer " + device_token}, {"Morvane-Device-ID", device_id}};
    request.max_body = net::kMaxTextBody;
    auto reply = net::http_agent().send(request);
    if (!reply) {
        return fail(std::string(kFailed), reply.error().to_error());
    }
    if (reply->status != 200) {
        return fail(fmt::format("{}, status: {}", kFailed, reply->status));
    }
    auto text = net::read_text(*reply);
    if (!text) {
        return fail(std::string(kFailed), std::move(text.error()));
    }
    QOR_INFO(kTarget, "fetched identity from server");
    auto parsed = read_strings(*text, "IdentityResponse",
                               {"device_id", "device_certificate_pem", "device_private_key_pem"});
    if (!parsed) {
        return fail("can't parse identity response");
    }
    return Identity{std::move((*parsed)[1]), std::move((*parsed)[2])};
}

}  // namespace

EnrollmentResponse enroll_device(const std::string& enrollment_token, const std::string& name,
                                 std::chrono::milliseconds pause) {
    QOR_ERROR(kTarget, "enrolling new device with server...");
    for (;;) {
        auto attempt = enroll_attempt(enrollment_token, name);
        if (attempt) {
            return std::move(*attempt);
        }
        QOR_ERROR(kTarget, "can't reach server for device enrollment, will try again in {}. Error: {}",
                  pause_text(pause), attempt.error().message());
        std::this_thread::sleep_for(pause);
    }
}

Identity fetch_identity(const std::string& device_token, const std::string& device_id,
                        std::chrono::milliseconds pause) {
    QOR_INFO(kTarget, "fetching identity from server...");
    for (int attempts = 0;; ++attempts) {
        if (attempts == kIdentityAttempts) {
            QOR_ERROR(kTarget, "could not fetch identity from server after 3 attempts");
            return Identity{};
        }
        auto attempt = identity_attempt(device_token, device_id);
        if (attempt) {
            return std::move(*attempt);
        }
        QOR_ERROR(kTarget, "can't reach server for device identity, will try again in {}. Error: {}",
                  pause_text(pause), attempt.error().message());
        std::this_thread::sleep_for(pause);
    }
}

config::Enrollment enroll(const std::string& enrollment_token, const std::string& name) {
    EnrollmentResponse enrolled = enroll_device(enrollment_token, name);
    Identity identity = fetch_identity(enrolled.device_token, enrolled.device_id);
    return config::Enrollment{std::move(enrolled.device_id), std::move(enrolled.device_token),
                              std::move(identity.device_certificate_pem),
                              std::move(identity.device_private_key_pem)};
}

}  // namespace qor::backend
