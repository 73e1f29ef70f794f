// The shell's updater: reads the release manifest from the update endpoint,
// compares the offered version with the running one, downloads the package,
// verifies its minisign signature against the built-in public key, and only
// then installs it.
//
// The manifest (JSON):
//   {"version": "0.1.15", "notes": "…", "pub_date": "2025-01-31T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…/zuv-installer",
//                                   "signature": "<Base64 of the .minisig file>"}}}
// "notes" and "pub_date" may be absent or null; other keys are ignored.
//
// The release convention: the trusted comment of a package's signature names
// its version ("version:0.1.15", one field among others separated by tabs or
// blanks); a package whose trusted comment does not name the offered version
// is refused, so an old signed package cannot be offered as a new one.
//
// Installing on Linux: the package is a self-contained installer program.
// After it verifies, it is written (mode 0700) into a fresh private directory
// (mode 0700) and started there with no arguments, in a session of its own,
// its standard streams on /dev/null; then the application ends (exit code 0)
// so that the installer can replace it. The installer starts the new version
// and may remove its directory. Nothing is written or started before the
// signature verifies.
//
// Each step is blocking; the updater runs on the worker pool, never on the
// main thread. An Updater holds no connection and may be used from any
// thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/shell/minisign.hpp"
#include "zuv/shell/semver.hpp"

namespace zuv::shell {

class Handle;

inline constexpr std::uint64_t kMaxPackageBytes = 256ull * 1024 * 1024;

struct UpdaterConfig {
    // The manifest's address; "{{target}}" and "{{arch}}" are filled in with
    // the operating system and the processor architecture. Must be https,
    // or http on a loopback address.
    std::string endpoint;
    // The Base64 text of a minisign public-key file; every package must be
    // signed with its key.
    std::string public_key;
    // The running version (semantic); only a release above it is offered.
    std::string current_version;
    // Larger packages are refused before they are held in memory.
    std::uint64_t max_package_bytes = kMaxPackageBytes;
    // Where the private directory of an installer is made; empty: the
    // system's temporary directory.
    std::filesystem::path work_dir;
    // Asked before each transfer and about once a second while one runs
    // (connecting included): a transfer is given up as soon as it answers
    // true (Kind::Stopped). Empty: transfers run until they end or time out.
    // Called on the thread of the transfer.
    std::function<bool()> stop;
};

// What the endpoint's placeholders and the manifest's platform key name.
struct Platform {
    std::string target;  // "linux"
    std::string arch;    // "x86_64", "aarch64", …
    std::string key() const { return target + "-" + arch; }
    // This program's.
    static Platform host();
};

struct ReleaseFile {
    std::string url;
    std::string signature;  // Base64 of the .minisig file
};

struct Manifest {
    std::string version;
    std::string notes;
    std::string pub_date;
    std::vector<std::pair<std::string, ReleaseFile>> platforms;  // in the manifest's order
};

// Reads a manifest; the failure is a sentence for the user.
std::expected<Manifest, std::string> read_manifest(std::string_view body);

// A newer release on offer.
struct Release {
    std::string version;
    std::string current_version;
    std::string notes;  // empty when the manifest has none
    std::string pub_date;
    std::string url;
    std::string signature;
};

class UpdateError {
public:
    enum class Kind {
        Config,       // the updater cannot be made from its settings
        Unreachable,  // the server could not be reached or the transfer broke off
        Refused,      // the server answered outside 200 to 299
        Manifest,     // the manifest is unusable
        TooLarge,     // the package is above the size limit
        Signature,    // the package's signature does not verify
        Install,      // the verified package could not be written or started
        Stopped,      // a transfer was given up when the configuration's stop asked for it
    };

    UpdateError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind() const { return kind_; }
    // A sentence for the user.
    const std::string& message() const { return text_; }
    std::string to_string() const { return text_; }

    bool operator==(const UpdateError&) const = default;

private:
    Kind kind_;
    std::string text_;
};

// The downloaded bytes of a release, not yet trusted.
struct Package {
    std::string version;
    std::string signature;
    std::vector<unsigned char> bytes;
};

// A package whose signature holds; only Updater::verify makes one.
class VerifiedPackage {
public:
    VerifiedPackage(VerifiedPackage&&) noexcept = default;
    VerifiedPackage& operator=(VerifiedPackage&&) noexcept = default;
    const std::string& version() const { return version_; }
    const std::vector<unsigned char>& bytes() const { return bytes_; }

private:
    friend class Updater;
    VerifiedPackage(std::string version, std::vector<unsigned char> bytes)
        : version_(std::move(version)), bytes_(std::move(bytes)) {}
    std::string version_;
    std::vector<unsigned char> bytes_;
};

// A started installer.
struct Launched {
    pid_t pid = -1;
    std::filesystem::path program;  // in its private directory
};

// Progress of a download: each received chunk's length with the expected
// total (when the server gave one), then once at the end.
using OnChunk = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;
using OnDownloaded = std::function<void()>;

class Updater {
public:
    // Fails (Kind::Config) when the endpoint is not an allowed address, the
    // public key is empty or no minisign key, or the current version is not
    // a semantic version.
    static std::expected<Updater, UpdateError> make(const UpdaterConfig& config,
                                                    const Platform& platform = Platform::host());

    // The endpoint with its placeholders filled in.
    const std::string& endpoint() const { return endpoint_; }
    const std::string& current_version() const { return current_text_; }

    // Reads the manifest: no newer release, or the one on offer.
    std::expected<std::optional<Release>, UpdateError> check() const;

    // Fetches the release's package into memory.
    std::expected<Package, UpdateError> download(const Release& release, const OnChunk& on_chunk = {},
                                                 const OnDownloaded& on_done = {}) const;

    // Checks the package's signature against the public key, and that its
    // trusted comment names the package's version.
    std::expected<VerifiedPackage, UpdateError> verify(Package package) const;

    // Writes the verified package into a private directory and starts it
    // detached (see the top of this file).
    std::expected<Launched, UpdateError> launch(const VerifiedPackage& package) const;

    // launch(), then ends the application through `app` (exit code 0).
    std::expected<void, UpdateError> install(const VerifiedPackage& package, const Handle& app) const;

private:
    Updater() = default;

    std::string endpoint_;
    minisign::PublicKey key_;
    SemVer current_;
    std::string current_text_;
    std::string platform_key_;
    std::uint64_t max_package_bytes_ = kMaxPackageBytes;
    std::filesystem::path work_dir_;
    std::function<bool()> stop_;
};

// Whether an address may be used by the updater: https, or http on a
// loopback address (127.0.0.0/8, [::1]).
bool is_allowed_update_address(std::string_view url);

}  // namespace zuv::shell
