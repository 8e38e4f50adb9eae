// Allow-list check of posted OpenVPN profiles. The reading rules copy OpenVPN's own config
// reader (line pieces, tokenizer, "--" prefix, inline and <connection> blocks), so the
// directives checked here are exactly the ones OpenVPN will act on; wherever the two could
// disagree (long lines, bytes that are not plain ASCII) the profile is refused instead.
#include "service/modules/openvpn/profile_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/base/text.h"

namespace qcs::modules {
namespace {

using Args = std::span<const std::string>;
using Names = std::span<const std::string_view>;
// What is wrong with a directive's arguments, worded to follow `directive "x" is not allowed`.
using Problem = std::optional<std::string>;
using ArgCheck = Problem (*)(Args);

// OpenVPN reads lines in pieces of at most 255 bytes and treats each piece as a line of its own
// (2.6 refuses a longer directive line, older releases do not); a longer line could hide a
// directive or a closing tag at a place where we see none.
constexpr std::size_t kMaxLineBytes = 254;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t kShownBytes = 64;

struct Line {
  std::string_view text;  // without its line feed
  bool endsWithLineFeed = false;
  std::size_t number = 0;
};

enum class Scope { Profile, Connection };

// Names and arguments come from whoever posted the profile: keep them printable and short.
std::string Shown(std::string_view text) {
  std::string shown;
  for (std::size_t i = 0; i < text.size() && i < kShownBytes; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '"' || byte == '\\') {
      shown += '\\';
      shown += static_cast<char>(byte);
    } else if (byte >= 0x20 && byte < 0x7F) {
      shown += static_cast<char>(byte);
    } else {
      shown += fmt::format("\\x{:02X}", byte);
    }
  }
  if (text.size() > kShownBytes) shown += "...";
  return shown;
}

std::string At(const Line& line, std::string_view what) {
  return fmt::format("{} (line {})", what, line.number);
}

qc::Status CheckLength(const Line& line) {
  if (line.text.size() <= kMaxLineBytes) return {};
  return qc::Fail(At(line, fmt::format("line is longer than {} bytes", kMaxLineBytes)));
}

// The white space of OpenVPN's reader: isspace() of the C locale.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsHighByte(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// ---- tokenizer -------------------------------------------------------------------------------

// OpenVPN's parse_line: '#' or ';' where a word could start ends the line; double quotes allow
// the escapes \\ \" and backslash-space, single quotes none; outside quotes a backslash may only
// escape a backslash, a double quote or white space. A byte above 0x7F outside quotes is refused:
// OpenVPN hands it to isspace(), whose answer for such bytes differs between C libraries.
qc::Result<std::vector<std::string>> Tokenize(const Line& line) {
  enum class State { Between, Plain, DoubleQuoted, SingleQuoted };
  std::string text(line.text);
  if (line.endsWithLineFeed) text += '\n';

  std::vector<std::string> words;
  std::string word;
  State state = State::Between;
  bool escaped = false;
  // One step past the end with '\0', which OpenVPN treats as white space, ends the last word.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const char in = i < text.size() ? text[i] : '\0';
    const bool space = in == '\0' || IsSpace(in);
    if (!escaped && in == '\\' && state != State::SingleQuoted) {
      escaped = true;
      continue;
    }
    if (IsHighByte(in) && (state == State::Between || state == State::Plain)) {
      return qc::Fail("a non-ASCII byte outside quotes");
    }
    char out = 0;
    bool wordDone = false;
    switch (state) {
      case State::Between:
        if (space) break;
        if (in == '#' || in == ';') return words;
        if (!escaped && in == '"') {
          state = State::DoubleQuoted;
        } else if (!escaped && in == '\'') {
          state = State::SingleQuoted;
        } else {
          out = in;
          state = State::Plain;
        }
        break;
      case State::Plain:
        if (!escaped && space) wordDone = true; else out = in;
        break;
      case State::DoubleQuoted:
        if (!escaped && in == '"') wordDone = true; else out = in;
        break;
      case State::SingleQuoted:
        if (in == '\'') wordDone = true; else out = in;
        break;
    }
    if (wordDone) {
      words.push_back(std::move(word));
      word.clear();
      state = State::Between;
    }
    if (escaped && out != 0 && !(out == '\\' || out == '"' || IsSpace(out))) {
      return qc::Fail("a backslash before a character it cannot escape");
    }
    escaped = false;
    if (out != 0) word += out;
  }
  switch (state) {
    case State::DoubleQuoted: return qc::Fail("a double quote that is not closed");
    case State::SingleQuoted: return qc::Fail("a single quote that is not closed");
    case State::Plain: return qc::Fail("a backslash at the end of the line");
    case State::Between: break;
  }
  return words;
}

// ---- argument checks -------------------------------------------------------------------------

Problem WithArgument(std::string_view arg) {
  return fmt::format("with argument \"{}\"", Shown(arg));
}

// At most `count` arguments, each one of `values`.
Problem ValuesFrom(Args args, Names values, std::size_t count) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i >= count || std::ranges::find(values, args[i]) == values.end()) {
      return WithArgument(args[i]);
    }
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 9> kClientProtocols = {
    "udp", "udp4", "udp6", "tcp", "tcp4", "tcp6", "tcp-client", "tcp4-client", "tcp6-client"};
constexpr std::array<std::string_view, 2> kDeviceTypes = {"tun", "tap"};
// "interact" would ask for credentials on a console the service does not have.
constexpr std::array<std::string_view, 2> kAuthRetryModes = {"none", "nointeract"};
constexpr std::array<std::string_view, 2> kProxyAutoModes = {"auto", "auto-nct"};
constexpr std::array<std::string_view, 1> kInlineArgument = {"[inline]"};

// A file argument would be read with full rights (auth-user-pass: and sent to the server).
Problem NoArguments(Args args) { return ValuesFrom(args, {}, 0); }

// Key material only as data of the profile. OpenVPN 2.6 takes a bare "[inline]" as a relative
// file name, i.e. a file in its own install folder, which only administrators can write.
Problem InlineOnly(Args args) {
  if (args.empty()) return "without the argument \"[inline]\"";
  return ValuesFrom(args.first(1), kInlineArgument, 1);
}

// The server forms would make the client listen for peers.
Problem ClientProtocol(Args args) { return ValuesFrom(args, kClientProtocols, 1); }

// remote HOST [PORT [PROTOCOL]]
Problem RemoteEndpoint(Args args) {
  return args.size() > 2 ? ValuesFrom(args.subspan(2), kClientProtocols, 1) : std::nullopt;
}

bool IsDeviceName(std::string_view name) {
  if (name == "null") return true;
  if (!name.starts_with("tun") && !name.starts_with("tap")) return false;
  return std::ranges::all_of(name.substr(3), [](char c) { return c >= '0' && c <= '9'; });
}

// Only the adapters OpenVPN makes or picks by kind; other names point at interfaces we do not
// manage.
Problem DeviceName(Args args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0 || !IsDeviceName(args[i])) return WithArgument(args[i]);
  }
  return std::nullopt;
}

Problem DeviceType(Args args) { return ValuesFrom(args, kDeviceTypes, 1); }

Problem AuthRetry(Args args) { return ValuesFrom(args, kAuthRetryModes, 1); }

bool IsPeerInfoName(std::string_view name) {
  if (name == "IV_GUI_VER") return true;
  if (!name.starts_with("UV_") || name.size() == 3) return false;
  return std::ranges::all_of(name.substr(3), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// setenv reaches the environment of every program OpenVPN starts, and some names are commands
// ("opt" runs the rest of the line as a directive, FORWARD_COMPATIBLE hides unknown ones). Only
// the peer-info names, which nothing but the server reads, pass.
Problem PeerInfoVariable(Args args) {
  if (!args.empty() && !IsPeerInfoName(args[0])) return WithArgument(args[0]);
  if (args.size() > 2) return WithArgument(args[2]);
  return std::nullopt;
}

// http-proxy HOST PORT [auto|auto-nct]: anything else third is a credentials file whose content
// OpenVPN would send on to the proxy.
Problem HttpProxy(Args args) {
  return args.size() > 2 ? ValuesFrom(args.subspan(2), kProxyAutoModes, 1) : std::nullopt;
}

// socks-proxy HOST [PORT]: a third argument is a credentials file, as above.
Problem SocksProxy(Args args) {
  return args.size() > 2 ? WithArgument(args[2]) : std::nullopt;
}

// ---- the allow-list --------------------------------------------------------------------------

struct Rule {
  std::string_view name;
  bool inConnection;  // OpenVPN takes it inside <connection> as well
  ArgCheck check;     // nullptr: the arguments name nothing on the machine
};

// Client directives that neither run programs, load code, read or write files, change users or
// folders, nor open a management port. Left out on purpose, among others: dev-node (a device
// file path opened read-write on POSIX; on Windows the service manages the adapter itself),
// user/group (a process that drops to another account can be taken over by it), chroot/cd,
// daemon/syslog (the log must stay on standard output, where the service scans it), local,
// echo, engine/providers/cryptoapicert (load code or use the machine's certificates), and
// everything that names a script, plugin, log, status, pid or key file.
constexpr auto kRules = std::to_array<Rule>({
    // where and how to connect
    {"remote", true, RemoteEndpoint},
    {"proto", true, ClientProtocol},
    {"port", true, nullptr},
    {"lport", true, nullptr},
    {"rport", true, nullptr},
    {"bind", true, nullptr},
    {"nobind", true, nullptr},
    {"float", true, nullptr},
    {"connect-retry", true, nullptr},
    {"connect-retry-max", true, nullptr},
    {"connect-timeout", true, nullptr},
    {"server-poll-timeout", true, nullptr},
    {"explicit-exit-notify", true, nullptr},
    {"http-proxy", true, HttpProxy},
    {"socks-proxy", true, SocksProxy},
    {"tun-mtu", true, nullptr},
    {"tun-mtu-extra", true, nullptr},
    {"link-mtu", true, nullptr},
    {"mssfix", true, nullptr},
    {"fragment", true, nullptr},
    {"key-direction", true, nullptr},
    {"tls-auth", true, InlineOnly},
    {"tls-crypt", true, InlineOnly},
    {"tls-crypt-v2", true, InlineOnly},
    {"client", false, nullptr},
    {"tls-client", false, nullptr},
    {"pull", false, nullptr},
    {"dev", false, DeviceName},
    {"dev-type", false, DeviceType},
    {"remote-random", false, nullptr},
    {"remote-random-hostname", false, nullptr},
    {"resolv-retry", false, nullptr},
    {"persist-key", false, nullptr},
    {"persist-tun", false, nullptr},
    {"persist-remote-ip", false, nullptr},
    {"sndbuf", false, nullptr},
    {"rcvbuf", false, nullptr},
    {"fast-io", false, nullptr},
    // peer verification and keys (key material inline only)
    {"ca", false, InlineOnly},
    {"cert", false, InlineOnly},
    {"key", false, InlineOnly},
    {"extra-certs", false, InlineOnly},
    {"pkcs12", false, InlineOnly},
    {"crl-verify", false, InlineOnly},
    {"dh", false, InlineOnly},
    {"secret", false, InlineOnly},
    {"remote-cert-tls", false, nullptr},
    {"remote-cert-ku", false, nullptr},
    {"remote-cert-eku", false, nullptr},
    {"verify-x509-name", false, nullptr},
    {"ns-cert-type", false, nullptr},
    {"x509-username-field", false, nullptr},
    {"tls-version-min", false, nullptr},
    {"tls-version-max", false, nullptr},
    {"tls-cipher", false, nullptr},
    {"tls-ciphersuites", false, nullptr},
    {"tls-groups", false, nullptr},
    {"tls-cert-profile", false, nullptr},
    {"tls-timeout", false, nullptr},
    {"cipher", false, nullptr},
    {"data-ciphers", false, nullptr},
    {"data-ciphers-fallback", false, nullptr},
    {"ncp-ciphers", false, nullptr},
    {"ncp-disable", false, nullptr},
    {"auth", false, nullptr},
    {"comp-lzo", false, nullptr},
    {"compress", false, nullptr},
    {"allow-compression", false, nullptr},
    {"reneg-sec", false, nullptr},
    {"reneg-bytes", false, nullptr},
    {"hand-window", false, nullptr},
    {"tran-window", false, nullptr},
    // liveness and logging volume (the log itself stays on standard output)
    {"keepalive", false, nullptr},
    {"ping", false, nullptr},
    {"ping-restart", false, nullptr},
    {"ping-exit", false, nullptr},
    {"inactive", false, nullptr},
    {"verb", false, nullptr},
    {"mute", false, nullptr},
    {"mute-replay-warnings", false, nullptr},
    // routes, DNS and what the server may push; these run only the system's own tools
    {"route", false, nullptr},
    {"route-ipv6", false, nullptr},
    {"route-delay", false, nullptr},
    {"route-metric", false, nullptr},
    {"route-method", false, nullptr},
    {"route-nopull", false, nullptr},
    {"redirect-gateway", false, nullptr},
    {"block-outside-dns", false, nullptr},
    {"register-dns", false, nullptr},
    {"dhcp-option", false, nullptr},
    {"pull-filter", false, nullptr},
    {"ifconfig-noexec", false, nullptr},
    {"route-noexec", false, nullptr},
    {"tun-ipv6", false, nullptr},
    // credentials: the service hands them over itself
    {"auth-user-pass", false, NoArguments},
    {"auth-nocache", false, nullptr},
    {"auth-retry", false, AuthRetry},
    {"static-challenge", false, nullptr},
    {"push-peer-info", false, nullptr},
    {"setenv", false, PeerInfoVariable},
    // Only unknown directives are ignored, and every directive we let through is known, so this
    // cannot let anything else in.
    {"ignore-unknown-option", false, nullptr},
});

// Blocks whose content is data (keys, certificates, proxy credentials), skipped unread.
constexpr std::array<std::string_view, 12> kDataBlocks = {
    "ca",     "cert",      "key",          "extra-certs", "pkcs12", "crl-verify",
    "dh",     "secret",    "tls-auth",     "tls-crypt",   "tls-crypt-v2",
    "http-proxy-user-pass"};
// The data blocks OpenVPN takes inside <connection>.
constexpr std::array<std::string_view, 3> kConnectionDataBlocks = {"tls-auth", "tls-crypt",
                                                                   "tls-crypt-v2"};
constexpr std::string_view kConnectionBlock = "connection";

const Rule* FindRule(std::string_view name) {
  const auto* found = std::ranges::find(kRules, name, &Rule::name);
  return found == kRules.end() ? nullptr : found;
}

bool IsDataBlockAllowed(std::string_view tag, Scope scope) {
  const Names allowed = scope == Scope::Profile ? Names(kDataBlocks) : Names(kConnectionDataBlocks);
  return std::ranges::find(allowed, tag) != allowed.end();
}

std::string_view InScope(Scope scope) { return scope == Scope::Connection ? " in <connection>" : ""; }

// ---- blocks ----------------------------------------------------------------------------------

// As OpenVPN: a lone word "<name>" opens a block, and the first later line that starts, after
// white space, with "</name>" closes it.
std::optional<std::string> BlockTag(const std::vector<std::string>& words) {
  if (words.size() != 1) return std::nullopt;
  const std::string& word = words.front();
  if (word.size() < 2 || word.front() != '<' || word.back() != '>') return std::nullopt;
  return word.substr(1, word.size() - 2);
}

std::optional<std::size_t> FindClosingLine(std::span<const Line> lines, std::string_view tag) {
  const std::string closing = fmt::format("</{}>", tag);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (qc::text::TrimLeft(lines[i].text).starts_with(closing)) return i;
  }
  return std::nullopt;
}

// OpenVPN ignores the rest of a closing line; we want nothing there to ignore.
qc::Status CheckClosingLine(const Line& line, std::string_view tag) {
  if (auto status = CheckLength(line); !status) return status;
  const std::string_view rest = qc::text::TrimLeft(line.text).substr(tag.size() + 3);
  if (!qc::text::TrimLeft(rest).empty()) {
    return qc::Fail(At(line, fmt::format("text after the closing tag </{}>", Shown(tag))));
  }
  return {};
}

// Data lines are not parsed, but OpenVPN looks at the start of each piece for the closing tag:
// a long line is fine only when no piece of it can hold a tag, and a line must not start with a
// byte that some C library could count as white space before a tag.
qc::Status CheckDataLines(std::span<const Line> lines) {
  for (const Line& line : lines) {
    if (line.text.size() > kMaxLineBytes && line.text.find('<') != std::string_view::npos) {
      return qc::Fail(At(line, fmt::format("a line of an inline block is longer than {} bytes and holds '<'",
                                           kMaxLineBytes)));
    }
    const std::string_view start = qc::text::TrimLeft(line.text);
    if (!start.empty() && IsHighByte(start.front())) {
      return qc::Fail(At(line, "a line of an inline block starts with a non-ASCII byte"));
    }
  }
  return {};
}

// ---- directives ------------------------------------------------------------------------------

qc::Status CheckDirective(const Line& line, const std::vector<std::string>& words, Scope scope) {
  const std::string& name = words.front();
  const Rule* rule = FindRule(name);
  if (rule == nullptr || (scope == Scope::Connection && !rule->inConnection)) {
    return qc::Fail(At(line, fmt::format("directive \"{}\" is not allowed{}", Shown(name), InScope(scope))));
  }
  if (rule->check == nullptr) return {};
  if (Problem problem = rule->check(Args(words).subspan(1))) {
    return qc::Fail(At(line, fmt::format("directive \"{}\" is not allowed {}", Shown(name), *problem)));
  }
  return {};
}

qc::Status CheckLines(std::span<const Line> lines, Scope scope) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    if (auto status = CheckLength(line); !status) return status;
    auto words = Tokenize(line);
    if (!words) return qc::Fail(At(line, words.error().text));
    if (words->empty()) continue;
    // OpenVPN drops a leading "--" from the first word when something follows it.
    std::string& first = words->front();
    if (first.size() >= 3 && first.starts_with("--")) first.erase(0, 2);

    const std::optional<std::string> tag = BlockTag(*words);
    if (!tag) {
      if (auto status = CheckDirective(line, *words, scope); !status) return status;
      continue;
    }
    const bool connection = *tag == kConnectionBlock && scope == Scope::Profile;
    if (!connection && !IsDataBlockAllowed(*tag, scope)) {
      return qc::Fail(At(line, fmt::format("directive \"{}\" is not allowed as an inline block{}",
                                           Shown(*tag), InScope(scope))));
    }
    const std::span<const Line> rest = lines.subspan(i + 1);
    const std::optional<std::size_t> closing = FindClosingLine(rest, *tag);
    if (!closing) {
      return qc::Fail(At(line, fmt::format("directive \"{}\" opens an inline block that is not closed",
                                           Shown(*tag))));
    }
    const std::span<const Line> content = rest.first(*closing);
    auto status = connection ? CheckLines(content, Scope::Connection) : CheckDataLines(content);
    if (!status) return status;
    if (status = CheckClosingLine(rest[*closing], *tag); !status) return status;
    i += *closing + 1;
  }
  return {};
}

// Lines end at line feeds only (a carriage return is white space to OpenVPN).
std::vector<Line> SplitLines(std::string_view profile) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < profile.size()) {
    const std::size_t feed = profile.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? profile.size() : feed;
    lines.push_back(Line{profile.substr(start, end - start), feed != std::string_view::npos,
                         lines.size() + 1});
    start = end + 1;
  }
  return lines;
}

// NUL ends a line early for OpenVPN and Ctrl-Z the whole file for a Windows text-mode read; a
// carriage return alone is white space to OpenVPN but a line break to many editors, which would
// show the reader a different profile than the one OpenVPN runs.
qc::Status CheckBytes(std::string_view profile) {
  for (std::size_t i = 0; i < profile.size(); ++i) {
    std::string_view what;
    if (profile[i] == '\0') {
      what = "a NUL byte";
    } else if (profile[i] == '\x1A') {
      what = "a Ctrl-Z byte";
    } else if (profile[i] == '\r' && (i + 1 == profile.size() || profile[i + 1] != '\n')) {
      what = "a carriage return without a line feed";
    } else {
      continue;
    }
    const auto line = std::ranges::count(profile.substr(0, i), '\n') + 1;
    return qc::Fail(fmt::format("{} (line {})", what, line));
  }
  return {};
}

}  // namespace

qc::Status CheckProfile(std::string_view profile) {
  if (auto status = CheckBytes(profile); !status) return status;
  std::vector<Line> lines = SplitLines(profile);
  // OpenVPN skips a UTF-8 byte order mark at the start of the file (and nowhere else); the
  // length limit above still counts it.
  if (!lines.empty() && lines.front().text.starts_with(kByteOrderMark)) {
    if (auto status = CheckLength(lines.front()); !status) return status;
    lines.front().text.remove_prefix(kByteOrderMark.size());
  }
  return CheckLines(lines, Scope::Profile);
}

}  // namespace qcs::modules
