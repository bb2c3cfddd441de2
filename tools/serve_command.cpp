// quern serve: the streaming speech service on one port until SIGTERM or SIGINT drains it.
#include <unistd.h>

#include <cstdio>

#include "server/server.h"
#include "tools/commands.h"
#include "tools/open_files.h"
#include "tools/output.h"

namespace quern_cli {

int run_serve(const ServeCommand& command) {
  server::ServerOptions options = command.options;
  options.engines.enable_2pass = true;
  // GET /v1/models lists the recognisers by the --engines name.
  options.models = {command.engines};
  // Each session's socket, plus the health checks, scrapes and the process's own files.
  raise_open_files(options.max_sessions + 256,
                   "--max-sessions " + std::to_string(options.max_sessions));
  server::Server service(options);
  if (!options.auth_tokens) {
    std::fprintf(stderr,
                 "quern serve: no --auth-tokens: anyone who can reach %s:%u may use the service\n",
                 options.host.c_str(), static_cast<unsigned>(service.port()));
  }
  nlohmann::ordered_json listening = {
      {"type", "listening"},
      {"url", std::string(options.tls_cert ? "https://" : "http://") + options.host + ":" +
                  std::to_string(service.port()) + "/"},
      {"port", service.port()}};
  if (service.admin_port() != 0) listening["admin_port"] = service.admin_port();
  emit(listening);
  const bool clean = service.run();
  emit({{"type", "stopped"}, {"drained", clean}});
  if (!clean) {
    // Workers may still be inside an engine: do not wait for them.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(1);
  }
  return 0;
}

}  // namespace quern_cli
