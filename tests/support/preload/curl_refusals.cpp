// The stand-in that syscall_faults.cpp hands out when a program opens libcurl
// and the plan fails or counts one of its calls. It depends on libcurl, so a
// lookup through it finds these first and everything else in libcurl itself; from
// the plan's Nth call on, a constructor returns nothing, as libcurl does when
// it cannot make the handle, and a multi call returns the plan's CURLMcode
// without doing anything. The calls made are counted, for a test that asks
// how many (fault_plan::add_counts).
#include <curl/curl.h>
#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "fault_plan.h"

namespace {

using namespace fault_plan;

const Plan plan = decode(std::getenv(kVariable));
std::atomic<unsigned> calls[kCallCount];

bool refused(Call call) { return fails(plan.fail[call], calls[call].fetch_add(1) + 1); }

[[gnu::destructor]] void add_counts() { fault_plan::add_counts(plan, calls, CurlEasyInit, kCallCount); }

// The plan's code, with errno left holding something, as libcurl may leave
// it from an earlier call: a refusal read with errno shows a stale one. Not
// with the code that says the system's poll failed, whose errno is the
// poll's: a test that wants one fails Poll instead.
CURLMcode refusal(Call call) {
  const auto code = static_cast<CURLMcode>(plan.fail[call].code);
  if (code != CURLM_UNRECOVERABLE_POLL) errno = EAGAIN;
  return code;
}

// libcurl's own definition: the next one after this library in its lookup scope.
template <class F>
F* libcurl(const char* name) {
  return reinterpret_cast<F*>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

CURL* curl_easy_init(void) {
  static auto* const real = libcurl<CURL*()>("curl_easy_init");
  return refused(CurlEasyInit) ? nullptr : real();
}

CURLM* curl_multi_init(void) {
  static auto* const real = libcurl<CURLM*()>("curl_multi_init");
  return refused(CurlMultiInit) ? nullptr : real();
}

CURLU* curl_url(void) {
  static auto* const real = libcurl<CURLU*()>("curl_url");
  return refused(CurlUrl) ? nullptr : real();
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  static auto* const real = libcurl<CURLMcode(CURLM*, CURL*)>("curl_multi_add_handle");
  return refused(CurlMultiAdd) ? refusal(CurlMultiAdd) : real(multi, easy);
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra[], unsigned extra_count, int timeout_ms, int* ready) {
  static auto* const real =
      libcurl<CURLMcode(CURLM*, struct curl_waitfd[], unsigned, int, int*)>("curl_multi_poll");
  return refused(CurlMultiPoll) ? refusal(CurlMultiPoll) : real(multi, extra, extra_count, timeout_ms, ready);
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  static auto* const real = libcurl<CURLMcode(CURLM*, int*)>("curl_multi_perform");
  return refused(CurlMultiPerform) ? refusal(CurlMultiPerform) : real(multi, running);
}

}  // extern "C"
