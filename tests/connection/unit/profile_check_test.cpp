// The profile gate must let ordinary client profiles through untouched and stop every directive
// that would make a fully privileged OpenVPN run code, touch files or open ports, including the
// spellings that fooled deny-lists: other case, "--", quotes, escapes, blocks and long lines.
#include "service/modules/openvpn/profile_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qcs::modules::CheckProfile;

// Key material is only looked at for its closing tag, so short stand-ins do.
const std::string kCa =
    "<ca>\n"
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBszCCAVmgAwIBAgIUQ3VlbHZhclRlc3RDQTAeFw0yNDAxMDEwMDAwMDBaFw0z\n"
    "NDAxMDEwMDAwMDBaMBcxFTATBgNVBAMMDFF1ZWx2YXIgVGVzdDBZMBMGByqGSM49\n"
    "-----END CERTIFICATE-----\n"
    "</ca>\n";
const std::string kCertAndKey =
    "<cert>\n"
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBrjCCAVSgAwIBAgIUY2xpZW50MTAeFw0yNDAxMDEwMDAwMDBaFw0zNDAxMDEw\n"
    "-----END CERTIFICATE-----\n"
    "</cert>\n"
    "<key>\n"
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgc2VjcmV0a2V5bWF0\n"
    "-----END PRIVATE KEY-----\n"
    "</key>\n";
// A static key as OpenVPN writes it: its '#' lines are data, not comments.
std::string StaticKey(const std::string& tag) {
  return "<" + tag + ">\n" +
         "#\n"
         "# 2048 bit OpenVPN static key\n"
         "#\n"
         "-----BEGIN OpenVPN Static key V1-----\n"
         "e5f2a1c9b7d3046f8a1e2c3d4b5a69788f1e2d3c4b5a69788796a5b4c3d2e1f0\n"
         "0f1e2d3c4b5a69788796a5b4c3d2e1f0e5f2a1c9b7d3046f8a1e2c3d4b5a6978\n"
         "-----END OpenVPN Static key V1-----\n"
         "</" + tag + ">\n";
}

std::string WithCrlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

struct AcceptedCase {
  std::string name;
  std::string profile;
};

std::vector<AcceptedCase> AcceptedProfiles() {
  return {
      {"CommercialUdpWithInlineKeys",
       "client\n"
       "dev tun\n"
       "proto udp\n"
       "remote nl-ams-01.vpn.example.net 1194\n"
       "remote nl-ams-02.vpn.example.net 1194\n"
       "remote-random\n"
       "resolv-retry infinite\n"
       "nobind\n"
       "persist-key\n"
       "persist-tun\n"
       "remote-cert-tls server\n"
       "verify-x509-name nl-ams.vpn.example.net name\n"
       "auth SHA512\n"
       "cipher AES-256-CBC\n"
       "data-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305:AES-256-CBC\n"
       "tls-version-min 1.2\n"
       "tls-cipher TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384\n"
       "auth-user-pass\n"
       "auth-nocache\n"
       "auth-retry nointeract\n"
       "ping 15\n"
       "ping-restart 60\n"
       "reneg-sec 0\n"
       "fast-io\n"
       "mute-replay-warnings\n"
       "verb 3\n"
       "mute 20\n"
       "block-outside-dns\n"
       "register-dns\n"
       "push-peer-info\n"
       "setenv UV_CLIENT_PLATFORM windows\n"
       "key-direction 1\n" +
           kCa + kCertAndKey + StaticKey("tls-auth")},
      {"TcpWithTlsCrypt",
       "client\n"
       "dev tun0\n"
       "proto tcp-client\n"
       "remote 203.0.113.10 443\n"
       "remote 203.0.113.11 443 tcp\n"
       "connect-retry 2 30\n"
       "connect-timeout 10\n"
       "server-poll-timeout 4\n"
       "nobind\n"
       "persist-key\n"
       "persist-tun\n"
       "remote-cert-tls server\n"
       "remote-cert-eku \"TLS Web Server Authentication\"\n"
       "tls-version-min 1.2 or-highest\n"
       "tls-ciphersuites TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256\n"
       "tls-groups X25519:prime256v1\n"
       "data-ciphers AES-256-GCM:CHACHA20-POLY1305\n"
       "data-ciphers-fallback AES-256-CBC\n"
       "allow-compression no\n"
       "sndbuf 0\n"
       "rcvbuf 0\n"
       "keepalive 10 60\n"
       "tun-mtu 1500\n"
       "mssfix 1450\n"
       "redirect-gateway def1 bypass-dhcp\n"
       "dhcp-option DNS 10.8.0.1\n"
       "route 192.168.10.0 255.255.255.0 vpn_gateway\n"
       "route-ipv6 2001:db8::/32\n"
       "route-delay 2\n"
       "route-method exe\n"
       "static-challenge \"Enter your one-time code\" 1\n"
       "auth-user-pass\n"
       "verb 3\n" +
           kCa + kCertAndKey + StaticKey("tls-crypt")},
      {"ConnectionBlocks",
       "client\n"
       "dev tun\n"
       "nobind\n"
       "persist-key\n"
       "persist-tun\n"
       "<connection>\n"
       "remote vpn-udp.example.net 1194 udp\n"
       "explicit-exit-notify 2\n"
       "connect-timeout 10\n"
       "</connection>\n"
       "<connection>\n"
       "  remote vpn-tcp.example.net 443 tcp-client\n"
       "  http-proxy proxy.corp.example 3128 auto\n"
       "  connect-retry 5\n"
       "</connection>\n"
       "<connection>\n"
       "remote vpn-alt.example.net 8443\n"
       "proto tcp4-client\n"
       "socks-proxy 127.0.0.1 1080\n"
       "tun-mtu 1400\n"
       "key-direction 1\n" +
           StaticKey("tls-auth") +
           "</connection>\n"
           "remote-cert-tls server\n"
           "auth-user-pass\n" +
           kCa},
      {"TestPeerWithoutDevice",
       "# test profile for the loopback peer\n"
       "client\n"
       "dev null\n"
       "proto udp4\n"
       "remote 127.0.0.1 11940\n"
       "nobind\n"
       "connect-retry 1 2\n"
       "remote-cert-tls server\n"
       "verify-x509-name vpnpeer-server name\n"
       "auth-nocache\n"
       "ifconfig-noexec\n"
       "route-noexec\n"
       "pull-filter ignore \"redirect-gateway\"\n"
       "pull-filter ignore \"route\"\n"
       "pull-filter ignore \"dhcp-option\"\n"
       "pull-filter ignore \"block-outside-dns\"\n" +
           kCa + kCertAndKey},
      // Byte order mark, both comment kinds (whole line and after words), "--", tabs, both
      // quote kinds with escapes, a quoted block tag, CRLF line ends.
      {"CommentsDashesQuotesCrlf",
       WithCrlf("\xEF\xBB\xBF# Quelvar Connect profile\n"
                "; generated 2024-05-01\n"
                "   # indented comment\n"
                "--client\n"
                "\t--dev\ttun\n"
                "proto \"udp\"\n"
                "remote 'vpn.example.net' 1194 # primary\n"
                "remote vpn2.example.net 1194 ;backup\n"
                "verify-x509-name 'C=NL, O=Example VPN, CN=vpn.example.net' subject\n"
                "setenv IV_GUI_VER \"Quelvar Connect 4.0.0\"\n"
                "static-challenge \"Enter \\\"PIN\\\" \\\\ token\" 0\n"
                "pull-filter ignore route\\ 10.0.0.0\n"
                "ignore-unknown-option block-outside-dns register-dns\n"
                "auth-user-pass \\#not-a-file\n"
                "ca [inline]\n"
                "\"<ca>\"\n"
                "-----BEGIN CERTIFICATE-----\n"
                "MIIBszCCAVmgAwIBAgIUQ3VlbHZhclRlc3RDQTAeFw0yNDAxMDEwMDAwMDBaFw0z\n"
                "-----END CERTIFICATE-----\n"
                "  </ca>   \n")},
      {"ProxyCredentialsPkcs12CrlTlsCryptV2",
       "client\n"
       "dev tap\n"
       "dev-type tap\n"
       "proto tcp6-client\n"
       "remote vpn.example.net 443\n"
       "http-proxy proxy.corp.example 8080\n"
       "<http-proxy-user-pass>\n"
       "alice\n"
       "s3cret\n"
       "</http-proxy-user-pass>\n"
       // Base64 written as one long line: longer than OpenVPN's line pieces, but holds no '<'.
       "<pkcs12>\n" +
           std::string(600, 'Q') +
           "\n"
           "</pkcs12>\n"
           "<crl-verify>\n"
           "-----BEGIN X509 CRL-----\n"
           "MIIBQDCB6AIBATAKBggqhkjOPQQDAjAXMRUwEwYDVQQDDAxRdWVsdmFyIFRlc3QX\n"
           "-----END X509 CRL-----\n"
           "</crl-verify>\n"
           "<tls-crypt-v2>\n"
           "-----BEGIN OpenVPN tls-crypt-v2 client key-----\n"
           "dGxzLWNyeXB0LXYyIGNsaWVudCBrZXkgc3RhbmQtaW4gZm9yIHRoZSB0ZXN0cw==\n"
           "-----END OpenVPN tls-crypt-v2 client key-----\n"
           "</tls-crypt-v2>\n"},
      // The service lets an empty profile through to OpenVPN, which then fails on its own.
      {"Empty", ""},
  };
}

class AcceptedProfile : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedProfile, Passes) {
  const auto status = CheckProfile(GetParam().profile);
  EXPECT_TRUE(status.has_value()) << status.error().text;
}

INSTANTIATE_TEST_SUITE_P(RealWorld, AcceptedProfile, ::testing::ValuesIn(AcceptedProfiles()),
                         [](const auto& info) { return info.param.name; });

struct RefusedCase {
  std::string name;
  std::string profile;
  std::string error;
};

// Four harmless lines first, so the offending line is line 5.
std::string After4(const std::string& body) {
  return "client\ndev tun\nproto udp\nremote vpn.example.net 1194\n" + body + "verb 3\n";
}

std::vector<RefusedCase> RefusedProfiles() {
  return {
      // directives that run programs, load code, touch files or open ports
      {"Up", After4("up /bin/sh\n"), "directive \"up\" is not allowed (line 5)"},
      {"ScriptSecurity", After4("script-security 2\n"),
       "directive \"script-security\" is not allowed (line 5)"},
      {"Plugin", After4("plugin /usr/lib/openvpn/plugins/evil.so\n"),
       "directive \"plugin\" is not allowed (line 5)"},
      {"LogAppend", After4("log-append /etc/x\n"), "directive \"log-append\" is not allowed (line 5)"},
      {"Management", After4("management 127.0.0.1 7506\n"),
       "directive \"management\" is not allowed (line 5)"},
      {"Config", After4("config C:\\\\Users\\\\Public\\\\other.ovpn\n"),
       "directive \"config\" is not allowed (line 5)"},
      {"DevNode", After4("dev-node /dev/sda\n"), "directive \"dev-node\" is not allowed (line 5)"},
      // spellings that slip past deny-lists
      {"UpperCase", After4("UP /bin/sh\n"), "directive \"UP\" is not allowed (line 5)"},
      {"DoubleDash", After4("--up /bin/sh\n"), "directive \"up\" is not allowed (line 5)"},
      {"DoubleQuoted", After4("\"up\" /bin/sh\n"), "directive \"up\" is not allowed (line 5)"},
      {"SingleQuoted", After4("'up' /bin/sh\n"), "directive \"up\" is not allowed (line 5)"},
      {"DashesBeforeQuote", After4("--\"up\" /bin/sh\n"),
       "directive \"\\\"up\\\"\" is not allowed (line 5)"},
      {"BackslashInName", After4("u\\p /bin/sh\n"),
       "a backslash before a character it cannot escape (line 5)"},
      {"OnlyDashes", After4("--\n"), "directive \"--\" is not allowed (line 5)"},
      {"ControlBytesShownEscaped", After4("\x1B[2Jup /bin/sh\n"),
       "directive \"\\x1B[2Jup\" is not allowed (line 5)"},
      {"SetenvOpt", After4("setenv opt up /bin/sh\n"),
       "directive \"setenv\" is not allowed with argument \"opt\" (line 5)"},
      {"SetenvLoaderVariable", After4("setenv LD_PRELOAD /tmp/evil.so\n"),
       "directive \"setenv\" is not allowed with argument \"LD_PRELOAD\" (line 5)"},
      // file forms of directives allowed otherwise
      {"AuthUserPassFile", After4("auth-user-pass /etc/shadow\n"),
       "directive \"auth-user-pass\" is not allowed with argument \"/etc/shadow\" (line 5)"},
      {"CaFile", After4("ca /path/file\n"),
       "directive \"ca\" is not allowed with argument \"/path/file\" (line 5)"},
      {"TlsAuthFile", After4("tls-auth ta.key 1\n"),
       "directive \"tls-auth\" is not allowed with argument \"ta.key\" (line 5)"},
      {"HttpProxyCredentialsFile", After4("http-proxy proxy.example 8080 /etc/shadow basic\n"),
       "directive \"http-proxy\" is not allowed with argument \"/etc/shadow\" (line 5)"},
      {"SocksProxyCredentialsFile", After4("socks-proxy proxy.example 1080 creds.txt\n"),
       "directive \"socks-proxy\" is not allowed with argument \"creds.txt\" (line 5)"},
      {"ListeningProtocol", After4("remote vpn2.example.net 1194 tcp-server\n"),
       "directive \"remote\" is not allowed with argument \"tcp-server\" (line 5)"},
      {"InteractiveRetry", After4("auth-retry interact\n"),
       "directive \"auth-retry\" is not allowed with argument \"interact\" (line 5)"},
      // blocks
      {"UnclosedCa", After4("<ca>\n-----BEGIN CERTIFICATE-----\n"),
       "directive \"ca\" opens an inline block that is not closed (line 5)"},
      {"ScriptAsBlock", After4("<up>\n#!/bin/sh\n</up>\n"),
       "directive \"up\" is not allowed as an inline block (line 5)"},
      {"QuotedCredentialsBlock", After4("\"<auth-user-pass>\"\nalice\nsecret\n</auth-user-pass>\n"),
       "directive \"auth-user-pass\" is not allowed as an inline block (line 5)"},
      {"StrayClosingTag", After4("</connection>\n"),
       "directive \"/connection\" is not allowed as an inline block (line 5)"},
      {"TextAfterClosingTag", After4("<ca>\nMIIB\n</ca> up /bin/sh\n"),
       "text after the closing tag </ca> (line 7)"},
      {"UpInConnection", After4("<connection>\nremote b.example.net 1194\nup /bin/sh\n</connection>\n"),
       "directive \"up\" is not allowed in <connection> (line 7)"},
      {"ProfileOnlyDirectiveInConnection",
       After4("<connection>\nremote b.example.net 1194\ndev tun\n</connection>\n"),
       "directive \"dev\" is not allowed in <connection> (line 7)"},
      {"NestedConnection",
       After4("<connection>\nremote b.example.net\n<connection>\nremote c.example.net\n"
              "</connection>\n</connection>\n"),
       "directive \"connection\" is not allowed as an inline block in <connection> (line 7)"},
      {"CaBlockInConnection", After4("<connection>\nremote b.example.net\n<ca>\nMIIB\n</ca>\n</connection>\n"),
       "directive \"ca\" is not allowed as an inline block in <connection> (line 7)"},
      // OpenVPN ends the connection block at the first "</connection>", even inside a key block.
      {"ConnectionClosedInsideKeyBlock",
       After4("<connection>\nremote b.example.net\n<tls-auth>\n</connection>\n</tls-auth>\n"
              "</connection>\n"),
       "directive \"tls-auth\" opens an inline block that is not closed (line 7)"},
      // text the two readers could split differently
      {"LongLineHidesClosingTag",
       After4("<ca>\n" + std::string(255, 'A') + "</ca>\nup /bin/sh\n</ca>\n"),
       "a line of an inline block is longer than 254 bytes and holds '<' (line 6)"},
      {"LongDirectiveLine", After4("#" + std::string(255, '#') + "up /bin/sh\n"),
       "line is longer than 254 bytes (line 5)"},
      {"NulByte", After4(std::string("verb 3\0up /bin/sh\n", 18)), "a NUL byte (line 5)"},
      {"CtrlZ", After4("verb 3\x1A\n"), "a Ctrl-Z byte (line 5)"},
      {"LoneCarriageReturn", After4("verb 3\rup /bin/sh\n"),
       "a carriage return without a line feed (line 5)"},
      // A non-breaking space that some C library might count as white space would split this
      // into a proxy credentials file.
      {"NonAsciiOutsideQuotes", After4("socks-proxy proxy.example\xA0" "1080\xA0/etc/shadow\n"),
       "a non-ASCII byte outside quotes (line 5)"},
      {"NonAsciiBeforeClosingTag", After4("<ca>\nMIIB\n\xA0</ca>\nup /bin/sh\n</ca>\n"),
       "a line of an inline block starts with a non-ASCII byte (line 7)"},
      {"UnclosedQuote", After4("remote \"b.example.net 1194\n"),
       "a double quote that is not closed (line 5)"},
      {"EscapedSingleQuote", After4("remote \\'b.example.net\n"),
       "a backslash before a character it cannot escape (line 5)"},
      {"TrailingBackslash", "client\nremote b.example.net\\",
       "a backslash at the end of the line (line 2)"},
  };
}

class RefusedProfile : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedProfile, NamesDirectiveAndLine) {
  const auto status = CheckProfile(GetParam().profile);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Bypasses, RefusedProfile, ::testing::ValuesIn(RefusedProfiles()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
