#pragma once
// libcurl, opened on first use rather than linked. Most starts of the program never speak HTTP (an
// agent's tool server answers claude's first requests without it), and libcurl brings two dozen
// shared libraries whose loading every start would otherwise pay.
#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

namespace common::curl {

// The library's entry points this program uses.
struct Api {
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL*);
    void (*easy_reset)(CURL*);
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    const char* (*easy_strerror)(CURLcode);
    CURLSH* (*share_init)();
    CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
    CURLSHcode (*share_cleanup)(CURLSH*);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
    curl_mime* (*mime_init)(CURL*);
    void (*mime_free)(curl_mime*);
    curl_mimepart* (*mime_addpart)(curl_mime*);
    CURLcode (*mime_name)(curl_mimepart*, const char*);
    CURLcode (*mime_data)(curl_mimepart*, const char*, std::size_t);
    CURLcode (*mime_filename)(curl_mimepart*, const char*);
    CURLcode (*mime_type)(curl_mimepart*, const char*);
    // A transfer another thread can cut short (curl_multi_wakeup).
    CURLM* (*multi_init)();
    CURLMcode (*multi_cleanup)(CURLM*);
    CURLMcode (*multi_add_handle)(CURLM*, CURL*);
    CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
    CURLMcode (*multi_perform)(CURLM*, int*);
    CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned int, int, int*);
    CURLMcode (*multi_wakeup)(CURLM*);
    CURLMsg* (*multi_info_read)(CURLM*, int*);
};

// The library, loaded and globally initialised once for the process; the error says why it
// could not be.
std::expected<const Api*, std::string> api();

struct EasyCleanup {
    void operator()(CURL* handle) const;
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;

// A new easy handle; the error when the library is missing or out of memory.
std::expected<Easy, std::string> easy();

// Header lists may hold a bearer token: their entries are wiped before they are freed.
struct WipeAndFree {
    void operator()(curl_slist* list) const;
};
using Headers = std::unique_ptr<curl_slist, WipeAndFree>;

// Appends a copy of `line`; false when the library could not (out of memory).
bool append(Headers& headers, const char* line);

// Which proxy a transfer may go through.
enum class Proxy {
    // Never one: the URL or a header carries a token a proxy must not see, or the peer is ours on
    // loopback and a proxy could answer for it.
    None,
    // The environment's, except for loopback peers.
    OutsideLoopback,
};

// What every transfer of ours keeps to. No signal (the process has threads); no redirect, which
// would carry a token to wherever the answer points; only the named protocols; certificates
// checked; no tracing; a deadline, the connection's within it.
struct Rules {
    const char* protocols;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds connect_timeout{}; // zero: the whole deadline
    Proxy proxy = Proxy::OutsideLoopback;
};
void keep_rules(const Api& c, CURL* curl, const Rules& rules);

// What went wrong on the way, in the daemon's words, told by the kind of failure alone.
std::string transport_failure(CURLcode code);

} // namespace common::curl
