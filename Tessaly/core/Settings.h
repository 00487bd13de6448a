#pragma once
// Values that are fixed in the product but must vary in tests and demos: ports, hosts, the
// model server's program. Each is read from the environment (TESSALY_<NAME>), else from the
// user defaults under its key, else it takes the product's value.
#include <cstdint>
#include <optional>
#include <string>

namespace tessaly::settings {

// Port of llama-server on 127.0.0.1 (key "modelServerPort", env TESSALY_MODEL_SERVER_PORT).
int modelServerPort();
// Port of the status server (key "statusServerPort", env TESSALY_STATUS_SERVER_PORT).
int statusServerPort();
// Base URL of the maker's model download host (key "makerDownloadHost"); empty by default,
// which leaves that download source out.
std::string makerDownloadHost();
// Base URL of the model hub (key "hubHost"): "https://huggingface.co".
std::string hubHost();
// The maker's telemetry endpoint (key "telemetryEndpoint"); empty leaves the relay out.
std::string telemetryEndpoint();
// The maker's website (key "website"); empty leaves the links out.
std::string website();
// Where updates are looked for (key "updateFeedURL") and the key they are signed with (key
// "updatePublicKey"); by default the main bundle's information-dictionary values, which this
// build leaves out, so there is no updater unless both are set.
std::string updateFeedURL();
std::string updatePublicKey();
// A real llama-server to run instead of the one in the bundle (key "llamaServerPath").
std::optional<std::string> llamaServerPath();

// The general readers behind the above.
std::string text(const std::string& key, const std::string& fallback);
std::int64_t integer(const std::string& key, std::int64_t fallback);

}  // namespace tessaly::settings
