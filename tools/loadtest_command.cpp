// quern loadtest URL: many concurrent streams of real speech against a running quern serve,
// one JSON report line on stdout; exit status 1 when anything was lost or went wrong.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "client/load_test.h"
#include "tools/commands.h"
#include "tools/open_files.h"
#include "tools/output.h"
#include "transcribe/audio_reader.h"

namespace quern_cli {

int run_loadtest(const LoadtestCommand& command) {
  client::LoadTestOptions options = command.options;
  // Message length in seconds, for example 100 ms gives 0.1 s of audio per message.
  options.chunk_seconds = command.chunk_ms / 1000.0;
  if (!command.config.empty()) {
    // Parsing without exceptions yields a discarded value for malformed text, and that value is
    // not an object. So the one check below rejects both bad syntax and valid JSON that is not an
    // object, such as an array.
    options.config = nlohmann::json::parse(command.config, nullptr, false);
    if (!options.config.is_object()) throw UsageError("--config must be a JSON object");
  }
  if (!command.token_file.empty()) {
    // From a file, not the command line, where every user of the machine could read it.
    std::ifstream in(command.token_file);
    std::string line;
    // Takes the first line that is not empty once cut at '#' and trimmed of spaces, tabs and CR.
    // For example, "  abc  # note" yields "abc"; blank and comment-only lines are skipped. A file
    // with none leaves the token empty.
    while (std::getline(in, line)) {
      line = line.substr(0, line.find('#'));
      const auto first = line.find_first_not_of(" \t\r");
      if (first == std::string::npos) continue;
      options.token = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
      break;
    }
    if (options.token.empty()) throw UsageError(command.token_file + " holds no token");
  }
  // ws://host:port/path or http://host:port (the protocol's path then); wss:// or https:// for
  // TLS.
  const std::string& url = command.url;
  const auto bad = [&] {
    return UsageError("URL must look like ws://127.0.0.1:8080/v1/stream, not " + url);
  };
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) throw bad();
  const std::string scheme = url.substr(0, scheme_end);
  if (scheme != "ws" && scheme != "http" && scheme != "wss" && scheme != "https") throw bad();
  options.tls = scheme == "wss" || scheme == "https";
  // With no path, path_at is npos and the substr below takes the whole rest as the authority.
  const auto path_at = url.find('/', scheme_end + 3);
  const std::string authority = url.substr(scheme_end + 3, path_at - (scheme_end + 3));
  // The last colon separates the port, so "[::1]:8080" gives host "[::1]" and then "::1" once
  // unbracketed. A leading colon such as ":8080" has no host and is rejected.
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos || colon == 0) throw bad();
  options.host = authority.substr(0, colon);
  if (options.host.starts_with('[') && options.host.ends_with(']')) {
    options.host = options.host.substr(1, options.host.size() - 2);
  }
  const std::string port_text = authority.substr(colon + 1);
  // At most five digits keeps stoi from overflowing. "99999" passes this check but fails the
  // 1..65535 range below.
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string::npos) {
    throw bad();
  }
  const int port = std::stoi(port_text);
  if (port < 1 || port > 65535) throw UsageError("URL: no such port " + port_text);
  options.port = static_cast<std::uint16_t>(port);
  // A bare "/" or no path leaves the target at its default.
  if (path_at != std::string::npos && url.substr(path_at) != "/")
    options.target = url.substr(path_at);

  transcribe::AudioReader reader(command.file);
  reader.set_target_rate(16000);
  // One second of samples per read at the 16 kHz target rate.
  std::vector<float> block(16000);
  while (const std::size_t n = reader.read(block)) {
    for (std::size_t i = 0; i < n; ++i) {
      // Scales to 16-bit and rounds half away from zero, so 0.5 becomes lround(16383.5) = 16384.
      options.audio.push_back(static_cast<std::int16_t>(std::lround(block[i] * 32767.0f)));
    }
  }
  if (options.audio.empty()) throw UsageError(command.file + " holds no audio");
  // Room for one descriptor per stream plus 256 to spare.
  raise_open_files(options.streams + 256, "--streams " + std::to_string(options.streams));

  const auto report = client::run_load_test(options);
  emit(report);
  // The run counts as whole only when no errors occurred and every expected final result arrived.
  const bool whole =
      report["errors"] == 0 && report["finals_expected"] == report["finals_received"];
  return whole ? 0 : 1;
}

}  // namespace quern_cli
