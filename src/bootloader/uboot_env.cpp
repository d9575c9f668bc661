/*
 * Reads and writes U-Boot variables through libubootenv. Both entry points use an owning wrapper
 * that takes the library through its steps in order: initialise, read the configuration, open. A
 * write changes the variables in memory, stores them once, closes, then opens again to compare
 * what was stored with what was asked for. No context outlives a call, so each call sees the
 * environment as it is at that time.
 */
#include "bootloader/uboot_env.hpp"

#include <fmt/format.h>
#include <libuboot.h>

#include <cstdlib>
#include <memory>

#include "core/text.hpp"
#include "platform/fs.hpp"

namespace qor::bootloader {
namespace {

struct CtxExit {
    void operator()(uboot_ctx* ctx) const noexcept { libuboot_exit(ctx); }
};
using Ctx = std::unique_ptr<uboot_ctx, CtxExit>;

// The open environment; closed before the context goes.
class Env {
public:
    static Result<Env> open(const std::string& config_path) {
        uboot_ctx* raw = nullptr;
        if (libuboot_initialize(&raw, nullptr) < 0 || raw == nullptr) {
            return fail("U-Boot environment: can't initialise libubootenv");
        }
        Ctx ctx(raw);
        // The library reports failure as a negative error number, so the sign is turned for the
        // lookup: -2 becomes 2, which is ENOENT.
        if (const int rc = libuboot_read_config(ctx.get(), config_path.c_str()); rc < 0) {
            return fail(
                fmt::format("U-Boot environment: can't read the configuration {}", qor::quoted(config_path)),
                platform::os_error(-rc));
        }
        // When this fails only the context is released. An Env is built after a successful open,
        // so its destructor closes only what was opened.
        if (const int rc = libuboot_open(ctx.get()); rc < 0) {
            return fail(fmt::format("U-Boot environment: can't read the environment that {} names",
                                    qor::quoted(config_path)),
                        platform::os_error(-rc));
        }
        return Env(std::move(ctx));
    }
    Env(Env&&) noexcept = default;
    Env& operator=(Env&&) noexcept = default;
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;
    // The body runs before ctx_ is destroyed, which gives close first and exit second. A
    // moved-from Env holds a null context and does neither.
    ~Env() {
        if (ctx_) {
            libuboot_close(ctx_.get());
        }
    }

    [[nodiscard]] uboot_ctx* get() const { return ctx_.get(); }

    [[nodiscard]] std::optional<std::string> value(const std::string& name) const {
        // The library hands over an allocated string that the caller must free; it is copied out
        // before that happens.
        std::unique_ptr<char, decltype(&std::free)> value(libuboot_get_env(ctx_.get(), name.c_str()),
                                                          &std::free);
        if (!value) {
            return std::nullopt;
        }
        return std::string(value.get());
    }

private:
    explicit Env(Ctx ctx) : ctx_(std::move(ctx)) {}
    Ctx ctx_;
};

}  // namespace

Result<void> set_uboot_env(const std::string& config_path, const EnvVars& vars) {
    {
        // The enclosing scope destroys this Env before the second open below, so the check starts
        // from a fresh context.
        auto env = Env::open(config_path);
        if (!env) {
            return std::unexpected(std::move(env.error()));
        }
        for (const auto& [name, value] : vars) {
            // A failure here returns before the store, so the variables already set in memory are
            // dropped with the context.
            if (const int rc = libuboot_set_env(env->get(), name.c_str(), value.c_str()); rc < 0) {
                return fail(fmt::format("U-Boot environment: can't set {}", name), platform::os_error(-rc));
            }
        }
        if (const int rc = libuboot_env_store(env->get()); rc < 0) {
            return fail("U-Boot environment: can't store the environment", platform::os_error(-rc));
        }
    }
    // What the bootloader will find, not what the library holds in memory.
    auto reread = Env::open(config_path);
    if (!reread) {
        return std::unexpected(std::move(reread.error()));
    }
    for (const auto& [name, value] : vars) {
        const auto found = reread->value(name);
        // An unset variable is an empty optional, which differs from every string.
        if (found != value) {
            return fail(fmt::format("U-Boot environment: {} reads back as {} after it was set to {}", name,
                                    found ? qor::quoted(*found) : std::string("unset"), qor::quoted(value)));
        }
    }
    return {};
}

Result<std::optional<std::string>> get_uboot_env(const std::string& config_path, const std::string& name) {
    auto env = Env::open(config_path);
    if (!env) {
        return std::unexpected(std::move(env.error()));
    }
    return env->value(name);
}

}  // namespace qor::bootloader
