// The HTTP client on libcurl: one easy handle per request, redirects left to libcurl. libcurl
// reports no reason phrase, so the status line is kept from the header callback (HTTP/1.1 forced:
// HTTP/2 has none).
//
// libcurl is loaded at the first request, not with the program: with its TLS, Kerberos and LDAP
// libraries it would more than double the memory of a service that mostly sits idle.
#include "common/platform/http_client.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <memory>

#include "common/platform/internal/http_client_internal.h"
#include "common/platform/internal/os_error_internal.h"
#include "common/platform/os_error.h"

namespace qc::platform {
namespace {

// The few libcurl calls we make, looked up once.
struct Curl {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_strequal) strequal = nullptr;
};

// The loaded library, or why it could not be loaded. curl_global_init runs here once; this
// libcurl is built thread-safe, so that may happen after other threads have started.
const Result<Curl>& LoadCurl() {
  static const Result<Curl> loaded = []() -> Result<Curl> {
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library) return Fail(std::string("cannot load libcurl: ") + ::dlerror());
    Curl curl;
    bool complete = true;
    const auto find = [&](auto& function, const char* name) {
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
      complete = complete && function != nullptr;
    };
    find(curl.global_init, "curl_global_init");
    find(curl.easy_init, "curl_easy_init");
    find(curl.easy_cleanup, "curl_easy_cleanup");
    find(curl.easy_setopt, "curl_easy_setopt");
    find(curl.easy_perform, "curl_easy_perform");
    find(curl.easy_getinfo, "curl_easy_getinfo");
    find(curl.easy_strerror, "curl_easy_strerror");
    find(curl.slist_append, "curl_slist_append");
    find(curl.slist_free_all, "curl_slist_free_all");
    find(curl.strequal, "curl_strequal");
    if (!complete) return Fail("cannot load libcurl: a function is missing");
    if (curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return Fail("cannot set up libcurl");
    return curl;
  }();
  return loaded;
}

struct Transfer {
  HttpResponse response;
  detail::BodySink sink;
};

// Every status line starts a new answer (a redirect's hop, a 100 Continue): only the last
// answer's headers are kept.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (auto status = detail::ParseStatusLine(line)) {
    transfer.response.status = status->status;
    transfer.response.reason = std::move(status->reason);
    transfer.response.headers.clear();
    transfer.sink.Reset();
  } else if (auto field = detail::ParseHeaderLine(line)) {
    transfer.response.headers.push_back(std::move(*field));
  }
  return size * count;
}

// Returning less than given stops the transfer (CURLE_WRITE_ERROR); the sink says why.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  return transfer.sink.Append(std::string_view(data, size * count)) ? size * count : 0;
}

struct EasyDeleter {
  const Curl* curl;
  void operator()(CURL* easy) const { curl->easy_cleanup(easy); }
};
struct ListDeleter {
  const Curl* curl;
  void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};

std::string CurlFailure(const Curl& curl, CURLcode code, CURL* easy, const char* message, const Transfer& transfer,
                        std::chrono::milliseconds elapsed, const HttpOptions& options) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return detail::TimedOut(elapsed, options);
    case CURLE_TOO_MANY_REDIRECTS: return detail::TooManyRedirects(options.max_redirects);
    case CURLE_FILESIZE_EXCEEDED: return detail::BodyTooLarge(options.max_body_bytes);
    case CURLE_WRITE_ERROR:
      if (transfer.sink.error()) return *transfer.sink.error();
      break;
    case CURLE_COULDNT_CONNECT: {
      long os_error = 0;
      curl.easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
      if (os_error != 0) return "connect: " + ErrorText(static_cast<int>(os_error));
      break;
    }
    default: break;
  }
  return detail::LowerFirst(message[0] != '\0' ? message : curl.easy_strerror(code));
}

Result<HttpResponse> Send(const HttpRequest& request, File* file, const HttpOptions& options) {
  const auto fail = [&](std::string_view reason) { return Fail(RequestError(request.method, request.url, reason)); };
  const Result<Curl>& loaded = LoadCurl();
  if (!loaded) return fail(loaded.error().text);
  const Curl& curl = *loaded;
  std::unique_ptr<CURL, EasyDeleter> easy(curl.easy_init(), EasyDeleter{&curl});
  if (!easy) return fail("cannot set up a transfer");
  CURL* e = easy.get();

  std::string body;
  Transfer transfer{{}, detail::BodySink(file ? nullptr : &body, file, options.max_body_bytes)};
  char error_text[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, ListDeleter> headers(nullptr, ListDeleter{&curl});
  const auto add_header = [&](const std::string& line) {
    headers.reset(curl.slist_append(headers.release(), line.c_str()));
  };
  bool has_content_type = false;
  for (const auto& field : request.headers) {
    has_content_type = has_content_type || curl.strequal(field.name.c_str(), "Content-Type");
    add_header(fmt::format("{}: {}", field.name, field.value));
  }
  if (!request.content_type.empty() && !has_content_type) add_header("Content-Type: " + request.content_type);
  // libcurl would send "Expect: 100-continue" for larger bodies and wait for an answer to it.
  add_header("Expect:");

  curl.easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // libcurl checks each hop's scheme only against this list: from an https address on, no hop
  // may be plain http.
  const bool secure = detail::IsDowngrade(request.url, "http:");
  curl.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl.easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl.easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
  curl.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl.easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  // Signals for name-lookup time-outs do not mix with threads.
  curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // This machine's loopback is called direct, whatever proxy the environment names.
  curl.easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
  // A length announced over the cap fails before any of the body is read.
  curl.easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body_bytes));
  curl.easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer is not the server's
  curl.easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  curl.easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl.easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl.easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  curl.easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "GET") {
    curl.easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    // Not a custom method: a 301, 302 or 303 turns it into a GET, as browsers do.
    curl.easy_setopt(e, CURLOPT_POST, 1L);
  } else {
    curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl.easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
  }

  const auto started = std::chrono::steady_clock::now();
  const CURLcode code = curl.easy_perform(e);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // The address itself is https, so only a hop can have brought the scheme left out.
  if (code == CURLE_UNSUPPORTED_PROTOCOL && secure) return fail(detail::DowngradeRefused);
  if (code != CURLE_OK) return fail(CurlFailure(curl, code, e, error_text, transfer, elapsed, options));

  if (const char* url = nullptr; curl.easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) {
    transfer.response.url = url;
  } else {
    transfer.response.url = request.url;
  }
  transfer.response.body = std::move(body);
  return std::move(transfer.response);
}

}  // namespace

Result<HttpResponse> SendHttp(const HttpRequest& request, const HttpOptions& options) {
  return Send(request, nullptr, options);
}

Result<HttpResponse> SendHttpToFile(const HttpRequest& request, File& file, const HttpOptions& options) {
  return Send(request, &file, options);
}

}  // namespace qc::platform
