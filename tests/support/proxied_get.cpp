/*
 * Performs one blocking GET with a curl handle made for that call, letting a write callback gather
 * the body in the reply.
 */
#include "support/proxied_get.hpp"

#include <curl/curl.h>

namespace brevanto::testing {

ProxiedReply proxied_get(const std::string& proxy, const std::string& url, bool tunnel) {
  ProxiedReply reply;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, tunnel ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  // The plus turns the lambda into the plain function pointer that the variadic setopt needs;
  // answering fewer bytes than given would abort the transfer.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(curl);
  return reply;
}

}  // namespace brevanto::testing
