#include "platform/updater/http.hpp"

#include <curl/curl.h>
#include <boost/beast/http/status.hpp>

#include <chrono>
#include <memory>
#include <mutex>

namespace kavro::updater {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Keep-alive: the first probe after 60 s without traffic, then one every
// 60 s, and the system's count of them (9 on Linux), so a peer that has gone
// away without a word is given up after about 10 minutes. The stall limit
// (5 minutes unless a caller sets another) ends such a transfer first; the
// probes keep the connection's entries in firewalls and NAT routers alive
// while a server is slow to answer, and end a dead connection under a
// longer stall limit.
constexpr long keepalive_idle_seconds = 60;
constexpr long keepalive_interval_seconds = 60;

struct Transfer {
  CURL* curl = nullptr;
  const HttpRequest* request = nullptr;
  HttpResponse* response = nullptr;
  SteadyClock::time_point last_byte = SteadyClock::now();
  bool started = false;
  bool skipped = false;  // not a success: its body is not wanted
  bool too_large = false;
  bool stalled = false;
  bool out_of_memory = false;
};

std::optional<std::uint64_t> announced_length(CURL* curl) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0)
    return static_cast<std::uint64_t>(length);
  return std::nullopt;
}

// At the first piece of the body: whether it is wanted at all, and room for
// all of it at once, so that growing never holds the old and the new buffer.
// Without an announced length the room is the limit's: address space only,
// pages are taken as bytes arrive.
bool start_body(Transfer& t, std::optional<std::uint64_t> total) {
  t.started = true;
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  if (!is_success(status)) {
    t.skipped = true;
    return false;
  }
  if (total && *total > t.request->max_body) {
    t.too_large = true;
    return false;
  }
  try {
    t.response->body.reserve(static_cast<std::size_t>(total.value_or(t.request->max_body)));
  } catch (const std::exception&) {
    // Refused up front (overcommit off): the body still grows as it comes.
  }
  return true;
}

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t.last_byte = SteadyClock::now();
  auto total = announced_length(t.curl);
  if (!t.started && !start_body(t, total)) return 0;  // aborts the transfer
  auto& body = t.response->body;
  if (n > t.request->max_body - body.size()) {
    t.too_large = true;
    return 0;
  }
  try {
    body.append(data, n);
    if (t.request->on_chunk) t.request->on_chunk(n, total);
  } catch (const std::bad_alloc&) {
    t.out_of_memory = true;
    return 0;
  } catch (...) {
    return 0;  // nothing may unwind through libcurl
  }
  return n;
}

std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->last_byte = SteadyClock::now();
  return size * count;
}

// Called at least about once a second, also while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (SteadyClock::now() - t.last_byte < t.request->stall_limit) return 0;
  t.stalled = true;
  return 1;
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() == 1000) return "1 second";
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " seconds";
  return std::to_string(d.count()) + " ms";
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
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, keepalive_idle_seconds);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, keepalive_interval_seconds);

  CURLcode rc = curl_easy_perform(c);
  if (transfer.too_large)
    return Error("the " + request.body_name + " is larger than its limit of " +
                 std::to_string(request.max_body) + " bytes");
  if (transfer.stalled)
    return Error("the transfer stalled: nothing arrived for " + duration_text(request.stall_limit));
  if (transfer.out_of_memory) return Error("the answer does not fit in memory");
  if (rc != CURLE_OK && !transfer.skipped)
    return Error(error_text[0] ? error_text : curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace kavro::updater
