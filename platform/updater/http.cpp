#include "platform/updater/http.hpp"

#include <curl/curl.h>
#include <boost/beast/http/status.hpp>

#include <limits>
#include <memory>
#include <mutex>

namespace kavro::updater {
namespace {

// Larger announced lengths are not reserved up front; the body still grows.
constexpr curl_off_t max_reserve = curl_off_t{1} << 31;

struct Transfer {
  CURL* curl = nullptr;
  const HttpRequest* request = nullptr;
  HttpResponse* response = nullptr;
  bool reserved = false;
  bool out_of_memory = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::optional<std::uint64_t> total;
  curl_off_t length = -1;
  if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0)
    total = static_cast<std::uint64_t>(length);
  try {
    // Reserving the announced length keeps a large package in one allocation.
    if (!t.reserved && total && length <= max_reserve) t.response->body.reserve(*total);
    t.reserved = true;
    t.response->body.append(data, n);
    if (t.request->on_chunk) t.request->on_chunk(n, total);
  } catch (const std::bad_alloc&) {
    t.out_of_memory = true;
    return 0;  // aborts the transfer
  } catch (...) {
    return 0;  // nothing may unwind through libcurl
  }
  return n;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

bool scheme_allowed(std::string_view url, bool plain_http_allowed) {
  auto lower_starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return lower_starts("https://") || (plain_http_allowed && lower_starts("http://"));
}

std::string status_text(long status) {
  auto code = std::to_string(status);
  if (status < 100 || status > 999) return code;
  auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (reason.empty() || reason == "<unknown-status>") return code;
  return code + " " + std::string(reason);
}

Result<HttpResponse> http_get(const HttpRequest& request) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Error("the HTTP client could not be created");

  HttpResponse response;
  Transfer transfer{curl.get(), &request, &response};
  const char* protocols = request.plain_http_allowed ? "http,https" : "https";
  std::string accept = "Accept: " + request.accept;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, accept.c_str()), &curl_slist_free_all);
  char error_text[CURL_ERROR_SIZE] = {};

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // worker threads must not get SIGALRM
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  CURLcode rc = curl_easy_perform(c);
  if (transfer.out_of_memory) return Error("the answer does not fit in memory");
  if (rc != CURLE_OK) return Error(error_text[0] ? error_text : curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace kavro::updater
