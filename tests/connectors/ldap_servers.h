#pragma once
// The test directory started by scripts/test-services.sh: where it listens and its accounts.
#include <cstdlib>
#include <optional>
#include <string>


namespace velmora::connectors::test {

struct LdapServers {
  std::string host;  // an address the certificate does not name
  int port = 0;      // ldap:// (StartTLS offered)
  int ldaps_port = 0;
  std::string base_dn;
  std::string service_dn;
  std::string service_password;
  std::string ca_file;
};

inline std::optional<LdapServers> ldap_servers_from_env() {
  auto get = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  };
  auto host = get("VELMORA_LDAP_HOST"), port = get("VELMORA_LDAP_PORT"), sport = get("VELMORA_LDAPS_PORT"),
       base = get("VELMORA_LDAP_BASE_DN"), dn = get("VELMORA_LDAP_SERVICE_DN"),
       pw = get("VELMORA_LDAP_SERVICE_PASSWORD"), ca = get("VELMORA_LDAP_CA_FILE");
  if (!host || !port || !sport || !base || !dn || !pw || !ca) return std::nullopt;
  return LdapServers{*host, std::stoi(*port), std::stoi(*sport), *base, *dn, *pw, *ca};
}

}  // namespace velmora::connectors::test
