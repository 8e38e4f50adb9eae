// Every option OpenVPN 2.6 knows, on Windows and elsewhere, reviewed against its manual, with
// the harm it can do when OpenVPN runs with the highest rights and the profile comes from a user.
// Options that only servers use are judged the same way: harmless unless they run, name or hand
// over something.
#include "service/modules/openvpn/option_table.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/helpers/openvpn_profile.h"

namespace qcs::modules {
namespace {

using Arguments = std::span<const std::string>;
using qc::helpers::openvpn::Shown;

// Shared by the argument checks that object to a file, folder or interface. The optional it
// returns is always filled; a check that finds nothing wrong returns std::nullopt itself. The
// reason is taken by value and moved on, so a freshly formatted string is not copied.
std::optional<ArgumentHarm> NamesFile(std::string reason) { return ArgumentHarm{Harm::kNamesFile, std::move(reason)}; }

// Separates the names OpenVPN takes as a kind of device from the rest: "tun", "tun0" and "tap12"
// pass, while "tunnel" fails on the "n" after its prefix and "TUN0" on its case. An empty name has
// neither prefix and fails.
bool IsDeviceName(std::string_view name) {
  // Only the whole word counts; "null0" goes on to the prefix test and fails there.
  if (name == "null") return true;
  // This has to come before substr(3): past this line the name has at least three characters, so
  // the call cannot throw.
  if (!name.starts_with("tun") && !name.starts_with("tap")) return false;
  // all_of is true for an empty rest, which lets a bare "tun" or "tap" through. The plain range
  // test does not depend on the locale and copes with negative char values, which std::isdigit
  // must not be given.
  return std::ranges::all_of(name.substr(3), [](char c) { return c >= '0' && c <= '9'; });
}

// "tun", "tap1", "null": a device OpenVPN makes or picks by kind. Any other name points at an
// interface we do not manage.
std::optional<ArgumentHarm> Device(Arguments arguments) {
  // A bare "dev" names nothing to object to and passes. The emptiness test must stay first,
  // because arguments[0] is read right after it.
  if (arguments.empty() || IsDeviceName(arguments[0])) return std::nullopt;
  // The table lists "dev" as harmless, so for "dev Ethernet" the class in the refusal is the one
  // returned here, not the one of the row.
  return NamesFile(fmt::format("the interface \"{}\", which OpenVPN did not make", Shown(arguments[0])));
}

// http-proxy HOST PORT [auto|auto-nct|FILE] [METHOD]: a file's content would go to the proxy.
std::optional<ArgumentHarm> HttpProxy(Arguments arguments) {
  // The size test guards the reads of arguments[2]. "http-proxy host 8080" has two arguments and
  // passes, "http-proxy host 8080 auto" passes by its keyword, and "http-proxy host 8080 login.txt
  // basic" is refused for its third argument. The keywords are compared exactly, so "AUTO" counts
  // as a file name. The method, in fourth place, plays no part in the decision.
  if (arguments.size() < 3 || arguments[2] == "auto" || arguments[2] == "auto-nct") return std::nullopt;
  // The hint holds because the table lists http-proxy-user-pass as an option that takes an inline
  // block; change that row and this text together.
  return NamesFile(fmt::format("the proxy credentials file \"{}\"; use an <http-proxy-user-pass> block",
                               Shown(arguments[2])));
}

// socks-proxy HOST [PORT [FILE]]
std::optional<ArgumentHarm> SocksProxy(Arguments arguments) {
  // The file can only be the third argument: "socks-proxy host 1080" passes, "socks-proxy host
  // 1080 login.txt" does not. Unlike in HttpProxy, no keyword may stand in its place, so any third
  // argument is refused.
  if (arguments.size() < 3) return std::nullopt;
  // The message offers no inline block, since the table has none for SOCKS credentials.
  return NamesFile(fmt::format("the proxy credentials file \"{}\"", Shown(arguments[2])));
}

// port-share HOST PORT [FOLDER]: OpenVPN writes a file per connection into the folder.
std::optional<ArgumentHarm> PortShare(Arguments arguments) {
  // "port-share host 8443" names no folder, so this form passes with the row's own class,
  // harmless.
  if (arguments.size() < 3) return std::nullopt;
  // The folder is refused for being named at all. Nothing looks at the disk or asks whether it
  // exists, since these checks work on the profile's text alone.
  return NamesFile(fmt::format("the folder \"{}\", where OpenVPN would write", Shown(arguments[2])));
}

// Matches a family of names by prefix and keeps the rest to letters, digits and underscores. With
// the prefix "UV_", the name "UV_ID" matches, "UV_" alone does not, and neither does "UV_A-B",
// whose hyphen is outside the set.
bool IsWordOf(std::string_view name, std::string_view prefix) {
  // The size must be strictly greater: an empty rest would satisfy all_of, and the bare prefix
  // would then count as a name. The same test keeps the offset given to substr within the string.
  return name.size() > prefix.size() && name.starts_with(prefix) &&
         std::ranges::all_of(name.substr(prefix.size()), [](char c) {
           // Spelled-out ASCII ranges give the same answer in every locale, and the bytes of
           // accented letters fall outside them.
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
         });
}

// Names providers' profiles set that only OpenVPN and the server read.
constexpr std::array<std::string_view, 7> kProfileVariables = {
    "FORWARD_COMPATIBLE", "CLIENT_CERT",   "PUSH_PEER_INFO", "SERVER_POLL_TIMEOUT",
    "ALLOW_PASSWORD_SAVE", "FRIENDLY_NAME", "GENERIC_CONFIG"};

// setenv NAME [VALUE]: the variable goes into the environment of every program OpenVPN starts
// with the highest rights (netsh, route, ipconfig), whose loaders and runtimes act on many names
// (PATH, TEMP, LD_PRELOAD, __COMPAT_LAYER, ...). Only names known to be read by nothing else pass:
// the peer-info names the server reads and the profile settings above.
std::optional<ArgumentHarm> Variable(Arguments arguments) {
  // Without a name there is no variable to judge, and arguments[0] below would not exist.
  if (arguments.empty()) return std::nullopt;
  // A reference into the caller's arguments, used during this call only; the refusal text below is
  // a string of its own.
  const std::string& name = arguments[0];
  // Only the name decides. "UV_PLAN" and "IV_GUI_VER" pass by their prefix and "FRIENDLY_NAME" by
  // the list, which is compared as a whole: "FRIENDLY_NAME2" is refused. Case matters throughout,
  // so "uv_plan" is refused too. A new name belongs in the list only if no program that OpenVPN
  // starts reads it.
  if (IsWordOf(name, "UV_") || IsWordOf(name, "IV_") || std::ranges::find(kProfileVariables, name) != kProfileVariables.end()) {
    return std::nullopt;
  }
  // The class is kRunsProgram although the line names no program, because such a variable can
  // change what the started programs load or run. For "setenv PATH x" the row says kNone, and this
  // result overrules it.
  return ArgumentHarm{Harm::kRunsProgram,
                      fmt::format("the variable \"{}\" would reach the environment of the programs OpenVPN starts",
                                  Shown(name))};
}

// Declared ahead of the table because the two depend on each other: the row of
// ignore-unknown-option holds a pointer to this function, and its body looks names up in the table
// through FindOption.
std::optional<ArgumentHarm> IgnoredNames(Arguments names);

// Short names for the enumerators keep each row of the table on one line. A kNone row is accepted
// as a line unless its argument check objects; as a block it also needs kInline.
constexpr Harm kNone = Harm::kNone;
// A row of this class needs neither kInline nor an argument check, since the option is refused
// before either would be read.
constexpr Harm kRunsProgram = Harm::kRunsProgram;
// With kInline the content may stand in the profile itself: "ca ca.crt" is refused, a <ca> block
// is accepted. Without it, as for "log", a line with an argument is refused and so is a block.
constexpr Harm kNamesFile = Harm::kNamesFile;
// Judged just like kRunsProgram; the two differ only in the words that HarmText gives the log and
// the answer.
constexpr Harm kTakesOver = Harm::kTakesOver;
// Accepted only as a line that carries the skippedIfUnknown mark. No row of this class has
// kInline, so "keysize" written as a block is refused whatever its mark.
constexpr Harm kRetired = Harm::kRetired;
// Names the fourth column, so that a row does not end in a bare true. Rows that have an argument
// check but take no block must write false there, because the fields are filled by position.
constexpr bool kInline = true;

// Each row gives the name, class and reason, then where needed the inline flag and the argument
// check, which default to false and nullptr. std::to_array counts the rows, so adding one needs no
// other change. The alphabetical order only helps the reader, but a repeated name would hide its
// later row. Write the reason as a phrase without a full stop: it is shown after a colon, and the
// profile check may append text such as "; only the inline block <ca> is accepted". Names and
// reasons are views, so they must point at literals.
const auto kOptions = std::to_array<OptionRule>({
    {"allow-compression", kNone, "whether compressed packets may be sent or received"},
    {"allow-nonadmin", kTakesOver, "a one-off job that opens TAP adapters to every account, instead of a tunnel"},
    {"allow-pull-fqdn", kNone, "lets the server push host names for routes"},
    {"allow-recursive-routing", kNone, "routing check for the tunnel's own traffic"},
    {"askpass", kNamesFile, "a file holding the private key's password"},
    {"auth", kNone, "the packet authentication digest"},
    {"auth-gen-token", kNone, "server side: issues session tokens"},
    {"auth-gen-token-secret", kNamesFile, "a file holding the server's token secret", kInline},
    {"auth-nocache", kNone, "keeps no credentials in memory"},
    {"auth-retry", kNone, "what to do when the server refuses the credentials"},
    {"auth-token", kNone, "a session token for the next login"},
    {"auth-token-user", kNone, "the user name that goes with a session token"},
    {"auth-user-pass", kNamesFile, "a file holding the user name and password", kInline},
    {"auth-user-pass-optional", kNone, "server side: the client's credentials are optional"},
    {"auth-user-pass-verify", kRunsProgram, "runs a script to check a client's credentials"},
    {"bcast-buffers", kNone, "buffer count for broadcasts"},
    {"bind", kNone, "binds the client's own socket to its local port"},
    {"bind-dev", kNone, "binds the client's own socket to a routing domain"},
    {"block-ipv6", kNone, "answers IPv6 packets with \"no route\""},
    {"block-outside-dns", kNone, "firewall rule keeping DNS inside the tunnel"},
    {"ca", kNamesFile, "a file of trusted certificates", kInline},
    {"capath", kNamesFile, "a folder of trusted certificates"},
    {"ccd-exclusive", kNone, "server side: only clients with a client-config-dir file"},
    {"cd", kNamesFile, "changes OpenVPN's working folder"},
    {"cert", kNamesFile, "a file holding the client certificate", kInline},
    {"chroot", kNamesFile, "locks OpenVPN into a folder"},
    {"cipher", kNone, "the data channel cipher"},
    {"client", kNone, "client mode"},
    {"client-cert-not-required", kRetired, "replaced by \"verify-client-cert none\"; OpenVPN 2.6 stops on it"},
    {"client-config-dir", kNamesFile, "server side: a folder of per-client files"},
    {"client-connect", kRunsProgram, "runs a script when a client connects"},
    {"client-crresponse", kRunsProgram, "runs a script on a client's challenge answer"},
    {"client-disconnect", kRunsProgram, "runs a script when a client disconnects"},
    {"client-nat", kNone, "address translation inside the tunnel"},
    {"client-to-client", kNone, "server side: clients may reach each other"},
    {"comp-lzo", kNone, "compression"},
    {"comp-noadapt", kNone, "compression tuning"},
    {"compat-mode", kNone, "defaults of an older OpenVPN"},
    {"compress", kNone, "compression"},
    {"config", kNamesFile, "reads another config file"},
    {"connect-freq", kNone, "server side: connection rate limit"},
    {"connect-freq-initial", kNone, "server side: connection rate limit"},
    {"connect-retry", kNone, "delay between connection attempts"},
    {"connect-retry-max", kNone, "number of connection attempts"},
    {"connect-timeout", kNone, "time limit of a connection attempt"},
    {"connection", kNone, "a list of alternative servers", kInline},
    {"crl-verify", kNamesFile, "a file or folder of revoked certificates", kInline},
    {"cryptoapicert", kNamesFile, "a certificate and key of the system's own store, which the user may not use"},
    {"daemon", kTakesOver, "detaches OpenVPN from the service that watches it"},
    {"data-ciphers", kNone, "the data channel ciphers"},
    {"data-ciphers-fallback", kNone, "the data channel cipher of old servers"},
    {"dev", kNone, "the tunnel device's type", false, Device},
    {"dev-node", kNamesFile, "names the device node or adapter to open"},
    {"dev-type", kNone, "the tunnel device's type"},
    {"dh", kNamesFile, "a file of Diffie-Hellman parameters", kInline},
    {"dhcp-option", kNone, "DNS and WINS servers for the tunnel"},
    {"dhcp-pre-release", kNone, "DHCP release before the tunnel comes up"},
    {"dhcp-release", kNone, "DHCP release when the tunnel goes down"},
    {"dhcp-renew", kNone, "DHCP renewal when the tunnel comes up"},
    {"disable", kNone, "server side: refuses a client"},
    {"disable-dco", kNone, "turns off the data channel offload"},
    {"disable-occ", kNone, "turns off the options consistency check"},
    {"dns", kNone, "DNS servers and domains for the tunnel"},
    {"down", kRunsProgram, "runs a script when the tunnel goes down"},
    {"down-pre", kNone, "order of the down script, which no profile may name"},
    {"duplicate-cn", kNone, "server side: one certificate for many clients"},
    {"ecdh-curve", kNone, "the key exchange curve"},
    {"echo", kNone, "writes a message to OpenVPN's own log"},
    {"engine", kRunsProgram, "loads a crypto engine library"},
    {"errors-to-stderr", kNone, "where OpenVPN prints its errors"},
    {"explicit-exit-notify", kNone, "tells the server when the client leaves"},
    {"extra-certs", kNamesFile, "a file of intermediate certificates", kInline},
    {"fast-io", kNone, "socket write tuning"},
    {"float", kNone, "accepts the server from a new address"},
    {"force-tls-key-material-export", kNone, "key derivation method"},
    {"fragment", kNone, "fragmentation inside the tunnel"},
    {"genkey", kNamesFile, "writes a new key to a file and exits instead of connecting"},
    {"gremlin", kNone, "test mode that drops packets"},
    {"group", kTakesOver, "drops OpenVPN to another account, which could then take it over"},
    {"hand-window", kNone, "handshake time limit"},
    {"hash-size", kNone, "server side: table sizes"},
    {"help", kTakesOver, "prints the help and exits instead of connecting"},
    {"http-proxy", kNone, "connects through an HTTP proxy", false, HttpProxy},
    {"http-proxy-option", kNone, "headers sent to the HTTP proxy"},
    {"http-proxy-retry", kNone, "retries through the proxy"},
    {"http-proxy-timeout", kNone, "proxy time limit"},
    {"http-proxy-user-pass", kNamesFile, "a file holding the proxy's user name and password", kInline},
    {"ifconfig", kNone, "the tunnel's addresses"},
    {"ifconfig-ipv6", kNone, "the tunnel's IPv6 addresses"},
    {"ifconfig-ipv6-pool", kNone, "server side: address pool"},
    {"ifconfig-ipv6-push", kNone, "server side: a client's address"},
    {"ifconfig-noexec", kNone, "leaves the tunnel's addresses unset"},
    {"ifconfig-nowarn", kNone, "silences a configuration warning"},
    {"ifconfig-pool", kNone, "server side: address pool"},
    {"ifconfig-pool-linear", kRetired, "removed; OpenVPN 2.6 does not know it"},
    {"ifconfig-pool-persist", kNamesFile, "server side: writes the address pool to a file"},
    {"ifconfig-push", kNone, "server side: a client's address"},
    {"ignore-unknown-option", kNone, "options to skip if OpenVPN does not know them", false, IgnoredNames},
    {"inactive", kNone, "ends the tunnel when idle"},
    {"ip-win32", kNone, "how the tunnel's address is set on Windows"},
    {"ipchange", kRunsProgram, "runs a script when the server's address changes"},
    {"iproute", kRunsProgram, "runs another program in place of the system's ip command"},
    {"iroute", kNone, "server side: a client's networks"},
    {"iroute-ipv6", kNone, "server side: a client's networks"},
    {"keepalive", kNone, "liveness pings"},
    {"key", kNamesFile, "a file holding the private key", kInline},
    {"key-direction", kNone, "which half of a static key to use"},
    {"key-method", kRetired, "removed; OpenVPN 2.6 does not know it"},
    {"keying-material-exporter", kNone, "exports key material to scripts, which no profile may name"},
    {"keysize", kRetired, "removed; OpenVPN 2.6 does not know it and stops on it"},
    {"learn-address", kRunsProgram, "runs a script when a client address is learned"},
    {"link-mtu", kNone, "packet size"},
    {"lladdr", kNone, "the TAP adapter's MAC address"},
    {"local", kNone, "the client's own local address"},
    {"log", kNamesFile, "writes OpenVPN's log to a file"},
    {"log-append", kNamesFile, "appends OpenVPN's log to a file"},
    {"lport", kNone, "the client's own local port"},
    {"machine-readable-output", kNone, "log format"},
    {"management", kTakesOver, "opens a management interface that can command OpenVPN"},
    {"management-client", kTakesOver, "connects OpenVPN's management interface out to a listener"},
    {"management-client-auth", kTakesOver, "hands client authentication to the management interface"},
    {"management-client-group", kTakesOver, "lets a group use the management interface"},
    {"management-client-pf", kTakesOver, "hands packet filtering to the management interface"},
    {"management-client-user", kTakesOver, "lets a user use the management interface"},
    {"management-external-cert", kTakesOver, "takes the certificate from the management interface"},
    {"management-external-key", kTakesOver, "hands the private key's operations to the management interface"},
    {"management-forget-disconnect", kTakesOver, "management behaviour"},
    {"management-hold", kTakesOver, "waits for the management interface before connecting"},
    {"management-log-cache", kTakesOver, "management behaviour"},
    {"management-query-passwords", kTakesOver, "asks the management interface for passwords"},
    {"management-query-proxy", kTakesOver, "asks the management interface for a proxy"},
    {"management-query-remote", kTakesOver, "asks the management interface for the server"},
    {"management-signal", kTakesOver, "management behaviour"},
    {"management-up-down", kTakesOver, "management behaviour"},
    {"mark", kNone, "marks the tunnel's own packets for routing"},
    {"max-clients", kNone, "server side: client limit"},
    {"max-packet-size", kNone, "packet size"},
    {"max-routes", kNone, "ignored by OpenVPN 2.6"},
    {"max-routes-per-client", kNone, "server side: route limit"},
    {"memstats", kNamesFile, "writes statistics to a file"},
    {"mktun", kTakesOver, "a one-off job that makes a persistent device, instead of a tunnel"},
    {"mlock", kNone, "keeps OpenVPN's memory out of swap"},
    {"mode", kNone, "client or server mode"},
    {"mssfix", kNone, "TCP segment size inside the tunnel"},
    {"mtu-disc", kNone, "path MTU discovery"},
    {"mtu-dynamic", kRetired, "replaced by \"fragment\"; OpenVPN 2.6 stops on it"},
    {"mtu-test", kNone, "measures the path MTU"},
    {"multihome", kNone, "answers from the address asked"},
    {"mute", kNone, "log volume"},
    {"mute-replay-warnings", kNone, "log volume"},
    {"ncp-ciphers", kNone, "old name of data-ciphers"},
    {"ncp-disable", kRetired, "removed; OpenVPN 2.6 does not know it"},
    {"nice", kNone, "OpenVPN's own scheduling priority"},
    {"no-iv", kRetired, "removed; OpenVPN 2.6 does not know it"},
    {"no-name-remapping", kNone, "keeps odd characters in certificate names"},
    {"no-replay", kNone, "turns off replay protection"},
    {"nobind", kNone, "no fixed local port"},
    {"ns-cert-type", kNone, "checks the server certificate's type"},
    {"opt-verify", kNone, "checks the server's options"},
    {"passtos", kNone, "copies the TOS field"},
    {"pause-exit", kNone, "waits for a key press when OpenVPN exits on a console"},
    {"peer-fingerprint", kNone, "fingerprints the server certificate must match", kInline},
    {"persist-key", kNone, "keeps keys across restarts"},
    {"persist-local-ip", kNone, "keeps the local address across restarts"},
    {"persist-remote-ip", kNone, "keeps the server address across restarts"},
    {"persist-tun", kNone, "keeps the device across restarts"},
    {"ping", kNone, "liveness pings"},
    {"ping-exit", kNone, "ends the tunnel without pings"},
    {"ping-restart", kNone, "restarts the tunnel without pings"},
    {"ping-timer-rem", kNone, "liveness pings only with a server address"},
    {"pkcs11-cert-private", kNone, "PKCS#11 token option"},
    {"pkcs11-id", kNone, "picks a PKCS#11 token object; no provider can be named"},
    {"pkcs11-id-management", kTakesOver, "asks the management interface for the PKCS#11 object"},
    {"pkcs11-pin-cache", kNone, "PKCS#11 token option"},
    {"pkcs11-private-mode", kNone, "PKCS#11 token option"},
    {"pkcs11-protected-authentication", kNone, "PKCS#11 token option"},
    {"pkcs11-providers", kRunsProgram, "loads PKCS#11 provider libraries"},
    {"pkcs12", kNamesFile, "a file holding the certificate and private key", kInline},
    {"plugin", kRunsProgram, "loads a plug-in library"},
    {"port", kNone, "the server's and the client's own port"},
    {"port-share", kNone, "server side: hands other traffic on to another server", false, PortShare},
    {"prng", kNone, "ignored by OpenVPN 2.6"},
    {"proto", kNone, "the transport protocol"},
    {"proto-force", kNone, "server side: one protocol only"},
    {"providers", kRunsProgram, "loads OpenSSL provider modules, which may be any library"},
    {"pull", kNone, "takes options the server pushes"},
    {"pull-filter", kNone, "filters what the server pushes"},
    {"push", kNone, "server side: options for clients"},
    {"push-peer-info", kNone, "sends the client's details to the server"},
    {"push-remove", kNone, "server side: options for clients"},
    {"push-reset", kNone, "server side: options for clients"},
    {"rcvbuf", kNone, "socket buffer size"},
    {"redirect-gateway", kNone, "routes all traffic through the tunnel"},
    {"redirect-private", kNone, "routes private networks through the tunnel"},
    {"register-dns", kNone, "runs the system's DNS registration when connected"},
    {"remap-usr1", kNone, "signal handling"},
    {"remote", kNone, "the server"},
    {"remote-cert-eku", kNone, "checks the server certificate's usage"},
    {"remote-cert-ku", kNone, "checks the server certificate's usage"},
    {"remote-cert-tls", kNone, "checks the server certificate's usage"},
    {"remote-random", kNone, "picks a server at random"},
    {"remote-random-hostname", kNone, "random prefix for the server's name"},
    {"reneg-bytes", kNone, "key renewal"},
    {"reneg-pkts", kNone, "key renewal"},
    {"reneg-sec", kNone, "key renewal"},
    {"replay-persist", kNamesFile, "writes replay state to a file"},
    {"replay-window", kNone, "replay protection window"},
    {"resolv-retry", kNone, "retries name resolution"},
    {"rmtun", kTakesOver, "a one-off job that removes a persistent device, instead of a tunnel"},
    {"route", kNone, "a route through the tunnel"},
    {"route-delay", kNone, "waits before adding routes"},
    {"route-gateway", kNone, "the tunnel's gateway"},
    {"route-ipv6", kNone, "an IPv6 route through the tunnel"},
    {"route-ipv6-gateway", kNone, "the tunnel's IPv6 gateway"},
    {"route-method", kNone, "how routes are added on Windows"},
    {"route-metric", kNone, "metric of the tunnel's routes"},
    {"route-noexec", kNone, "leaves routes unset"},
    {"route-nopull", kNone, "ignores pushed routes"},
    {"route-pre-down", kRunsProgram, "runs a script before routes are removed"},
    {"route-up", kRunsProgram, "runs a script when routes are added"},
    {"rport", kNone, "the server's port"},
    {"script-security", kNone, "which scripts may run; no profile can name one"},
    {"secret", kNamesFile, "a file holding a static key", kInline},
    {"server", kNone, "server mode"},
    {"server-bridge", kNone, "server mode"},
    {"server-ipv6", kNone, "server mode"},
    {"server-poll-timeout", kNone, "time limit of a connection attempt"},
    {"service", kTakesOver, "ties OpenVPN's end to an outside event"},
    {"session-timeout", kNone, "ends the session after a time"},
    {"setcon", kTakesOver, "moves OpenVPN into another security context"},
    {"setenv", kNone, "variables for the server and the programs OpenVPN starts", false, Variable},
    {"setenv-safe", kNone, "variables for scripts, prefixed OPENVPN_ so that nothing else reads them"},
    {"shaper", kNone, "bandwidth limit"},
    {"show-adapters", kTakesOver, "a one-off listing instead of a tunnel"},
    {"show-ciphers", kTakesOver, "a one-off listing instead of a tunnel"},
    {"show-digests", kTakesOver, "a one-off listing instead of a tunnel"},
    {"show-engines", kTakesOver, "a one-off listing instead of a tunnel"},
    {"show-gateway", kTakesOver, "a one-off listing instead of a tunnel"},
    {"show-groups", kTakesOver, "a one-off listing instead of a tunnel"},
    {"show-net", kTakesOver, "a one-off listing instead of a tunnel"},
    {"show-net-up", kNone, "writes the routing table to the log"},
    {"show-pkcs11-ids", kRunsProgram, "loads a PKCS#11 provider library"},
    {"show-proxy-settings", kRetired, "removed; OpenVPN 2.6 does not know it"},
    {"show-tls", kTakesOver, "a one-off listing instead of a tunnel"},
    {"show-valid-subnets", kTakesOver, "a one-off listing instead of a tunnel"},
    {"single-session", kNone, "server side: one client only"},
    {"sndbuf", kNone, "socket buffer size"},
    {"socket-flags", kNone, "socket options"},
    {"socks-proxy", kNone, "connects through a SOCKS proxy", false, SocksProxy},
    {"socks-proxy-retry", kNone, "retries through the proxy"},
    {"stale-routes-check", kNone, "server side: route expiry"},
    {"static-challenge", kNone, "asks the user for a one-time code"},
    {"status", kNamesFile, "writes status to a file"},
    {"status-version", kNone, "status file format"},
    {"suppress-timestamps", kNone, "log format"},
    {"syslog", kTakesOver, "sends OpenVPN's output away from the service that watches it"},
    {"tap-sleep", kNone, "waits for the TAP adapter"},
    {"tcp-nodelay", kNone, "socket option"},
    {"tcp-queue-limit", kNone, "server side: queue size"},
    {"test-crypto", kTakesOver, "a one-off self test instead of a tunnel"},
    {"tls-auth", kNamesFile, "a file holding the TLS authentication key", kInline},
    {"tls-cert-profile", kNone, "certificate strength"},
    {"tls-cipher", kNone, "TLS ciphers"},
    {"tls-ciphersuites", kNone, "TLS 1.3 ciphers"},
    {"tls-client", kNone, "TLS client mode"},
    {"tls-crypt", kNamesFile, "a file holding the TLS encryption key", kInline},
    {"tls-crypt-v2", kNamesFile, "a file holding the client's TLS encryption key", kInline},
    {"tls-crypt-v2-verify", kRunsProgram, "runs a script to check a client's key"},
    {"tls-exit", kNone, "ends on a TLS failure"},
    {"tls-export-cert", kNamesFile, "writes peer certificates into a folder"},
    {"tls-groups", kNone, "key exchange groups"},
    {"tls-remote", kRetired, "removed; OpenVPN 2.6 does not know it"},
    {"tls-server", kNone, "TLS server mode"},
    {"tls-timeout", kNone, "TLS retransmit time"},
    {"tls-verify", kRunsProgram, "runs a script to check the server certificate"},
    {"tls-version-max", kNone, "TLS version"},
    {"tls-version-min", kNone, "TLS version"},
    {"tmp-dir", kNamesFile, "a folder for OpenVPN's temporary files"},
    {"topology", kNone, "the tunnel's address layout"},
    {"tran-window", kNone, "key renewal overlap"},
    {"tun-ipv6", kNone, "ignored by OpenVPN 2.6"},
    {"tun-mtu", kNone, "packet size"},
    {"tun-mtu-extra", kNone, "packet size"},
    {"tun-mtu-max", kNone, "packet size"},
    {"txqueuelen", kNone, "the device's queue length"},
    {"udp-mtu", kNone, "packet size"},
    {"up", kRunsProgram, "runs a script when the tunnel comes up"},
    {"up-delay", kNone, "waits before running the up script, which no profile may name"},
    {"up-restart", kNone, "runs the up script on restarts, which no profile may name"},
    {"use-prediction-resistance", kNone, "random number generator setting"},
    {"user", kTakesOver, "drops OpenVPN to another account, which could then take it over"},
    {"username-as-common-name", kNone, "server side: names clients by user name"},
    {"verb", kNone, "log detail"},
    {"verify-client-cert", kNone, "server side: client certificates"},
    {"verify-hash", kNone, "fingerprint the CA certificate must match", kInline},
    {"verify-x509-name", kNone, "checks the server certificate's name"},
    {"version", kTakesOver, "prints the version and exits instead of connecting"},
    {"vlan-accept", kNone, "server side: VLAN tagging"},
    {"vlan-pvid", kNone, "server side: VLAN tagging"},
    {"vlan-tagging", kNone, "server side: VLAN tagging"},
    {"win-sys", kRunsProgram, "runs route.exe and netsh.exe from another folder"},
    {"windows-driver", kNone, "the Windows adapter driver to use"},
    {"writepid", kNamesFile, "writes OpenVPN's process id to a file"},
    {"x509-track", kNone, "exports certificate fields to scripts, which no profile may name"},
    {"x509-username-field", kNone, "the certificate field naming the user"},
});

// ignore-unknown-option NAME...: each name is judged as the option it names, since a profile that
// asks to skip "up" means to run one somewhere. Names OpenVPN does not know change nothing.
std::optional<ArgumentHarm> IgnoredNames(Arguments names) {
  // The first name that fails decides, and later ones are not looked at. With no names the loop
  // does not run and the line passes.
  for (const std::string& name : names) {
    // A null result is normal here: the option exists to list names that the running OpenVPN may
    // not know.
    const OptionRule* rule = FindOption(name);
    // Only the classes refused in every form count. "ignore-unknown-option ca" passes, because ca
    // can still be used as an inline block, and a ca line elsewhere in the profile is judged by
    // itself. The null test must come first, since rule->harm is read right after it.
    if (rule != nullptr && AlwaysRefused(rule->harm)) {
      // Reports the class of the named option, not the kNone of ignore-unknown-option. In
      // "ignore-unknown-option block-outside-dns up" the first name is harmless and the second
      // gives the reason: names "up", which runs a script when the tunnel comes up. The name is
      // printed from the table, whose text is fixed, so it does not go through Shown as profile
      // text does.
      return ArgumentHarm{rule->harm, fmt::format("names \"{}\", which {}", rule->name, rule->reason)};
    }
  }
  // Reached when each name is unknown or belongs to a class that some form allows. The argument
  // check of a named option, such as the one of setenv, is not run, because the list holds names
  // without arguments.
  return std::nullopt;
}

}  // namespace

// The text becomes the "class" value of a refusal's JSON as well as part of its log line, so
// rewording one changes the answer too. All of them are literals, so the returned view stays valid
// as long as the program runs.
std::string_view HarmText(Harm harm) {
  // There is no default branch, so a compiler that warns about unhandled enumerators can point
  // here when Harm grows.
  switch (harm) {
    // No refusal of the profile check carries this text: a line of this class is refused only
    // through an argument check, and those return a class of their own.
    case Harm::kNone: return "harmless";
    // Also the class of a setenv variable outside the accepted names, where the option itself
    // starts nothing.
    case Harm::kRunsProgram: return "runs a program or loads code";
    // One wording for files, folders, adapters and certificate stores; the row's reason says which
    // of them is meant.
    case Harm::kNamesFile: return "names a file or device";
    // Covers the one-off jobs such as "show-tls" too, which would use up the process in place of a
    // tunnel.
    case Harm::kTakesOver: return "takes over the process or its control";
    // Not the same as a name missing from the table: this option has a row, whose reason can say
    // what became of it.
    case Harm::kRetired: return "no longer known to OpenVPN 2.6";
  }
  // Reached only by a value outside the enumerators, for instance from a cast; the function then
  // still returns a text.
  return "unknown";
}

// Used for each directive of a profile and for the names listed by ignore-unknown-option. The
// match is exact, so "Remote" finds nothing where "remote" does. The pointer leads into the static
// table: callers do not own it, and it stays valid as long as the program runs.
const OptionRule* FindOption(std::string_view name) {
  // The projection makes find compare the name field alone, not whole rows. The scan goes from the
  // first row on, so a lookup costs at most one comparison per row.
  const auto* found = std::ranges::find(kOptions, name, &OptionRule::name);
  // The end position lies past the last row and must not reach a caller, so a miss becomes
  // nullptr, which callers test before they read the rule.
  return found == kOptions.end() ? nullptr : found;
}

// Hands out a read-only view of the static table without copying it, in the order of the rows and
// with the retired options included.
std::span<const OptionRule> AllOptions() { return kOptions; }

}  // namespace qcs::modules
