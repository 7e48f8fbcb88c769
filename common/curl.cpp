/*
 * Opens libcurl at run time, resolves its functions into one table, and builds on that table the
 * handles, header lists and transfer settings the program uses. The first call to `api()` does the
 * loading; `easy()`, `append()` and both deleters go through it and so share its single stored
 * result. `keep_rules()` takes the table as an argument instead, so its caller must already have
 * obtained it. Failures come back as French text or as false.
 */
#include "common/curl.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace common::curl {

namespace {

#ifdef __APPLE__
constexpr const char* LIBRARY = "libcurl.4.dylib";
#else
constexpr const char* LIBRARY = "libcurl.so.4";
#endif

// Only the first missing name is kept, so `load()` can resolve everything in a row and test
// `missing` once at the end.
template <class F>
bool resolve(void* lib, const char* name, F& slot, std::string& missing) {
    slot = reinterpret_cast<F>(::dlsym(lib, name));
    if (!slot && missing.empty()) missing = name;
    return slot != nullptr;
}

std::expected<Api, std::string> load() {
    // Never closed: the library stays for the life of the process, as a linked one would.
    void* lib = ::dlopen(LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        // `dlerror` may return null, which must not reach the formatter as a string; the library's
        // name stands in for it.
        const char* why = ::dlerror();
        return std::unexpected(fmt::format("libcurl introuvable : {}", why ? why : LIBRARY));
    }
    Api a{};
    std::string missing;
    resolve(lib, "curl_easy_init", a.easy_init, missing);
    resolve(lib, "curl_easy_cleanup", a.easy_cleanup, missing);
    resolve(lib, "curl_easy_reset", a.easy_reset, missing);
    resolve(lib, "curl_easy_setopt", a.easy_setopt, missing);
    resolve(lib, "curl_easy_perform", a.easy_perform, missing);
    resolve(lib, "curl_easy_getinfo", a.easy_getinfo, missing);
    resolve(lib, "curl_easy_strerror", a.easy_strerror, missing);
    resolve(lib, "curl_share_init", a.share_init, missing);
    resolve(lib, "curl_share_setopt", a.share_setopt, missing);
    resolve(lib, "curl_share_cleanup", a.share_cleanup, missing);
    resolve(lib, "curl_slist_append", a.slist_append, missing);
    resolve(lib, "curl_slist_free_all", a.slist_free_all, missing);
    resolve(lib, "curl_mime_init", a.mime_init, missing);
    resolve(lib, "curl_mime_free", a.mime_free, missing);
    resolve(lib, "curl_mime_addpart", a.mime_addpart, missing);
    resolve(lib, "curl_mime_name", a.mime_name, missing);
    resolve(lib, "curl_mime_data", a.mime_data, missing);
    resolve(lib, "curl_mime_filename", a.mime_filename, missing);
    resolve(lib, "curl_mime_type", a.mime_type, missing);
    resolve(lib, "curl_multi_init", a.multi_init, missing);
    resolve(lib, "curl_multi_cleanup", a.multi_cleanup, missing);
    resolve(lib, "curl_multi_add_handle", a.multi_add_handle, missing);
    resolve(lib, "curl_multi_remove_handle", a.multi_remove_handle, missing);
    resolve(lib, "curl_multi_perform", a.multi_perform, missing);
    resolve(lib, "curl_multi_poll", a.multi_poll, missing);
    resolve(lib, "curl_multi_wakeup", a.multi_wakeup, missing);
    resolve(lib, "curl_multi_info_read", a.multi_info_read, missing);
    CURLcode (*global_init)(long) = nullptr;
    resolve(lib, "curl_global_init", global_init, missing);
    // This test has to come before the call below: `global_init` is itself one of the resolved
    // pointers and may be null.
    if (!missing.empty()) return std::unexpected(fmt::format("libcurl incomplète : {} manque", missing));
    if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return std::unexpected("libcurl : initialisation impossible");
    return a;
}

} // namespace

// A failure is stored like a success: later calls return the same error and do not try to load
// again. The pointer refers to the static table, so callers never free it.
std::expected<const Api*, std::string> api() {
    // Loaded under a once-flag: curl_global_init is not safe to race.
    static const std::expected<Api, std::string> loaded = load();
    if (!loaded) return std::unexpected(loaded.error());
    return &*loaded;
}

void EasyCleanup::operator()(CURL* handle) const {
    if (auto a = api()) (*a)->easy_cleanup(handle);
}

std::expected<Easy, std::string> easy() {
    auto a = api();
    if (!a) return std::unexpected(a.error());
    CURL* handle = (*a)->easy_init();
    if (!handle) return std::unexpected("libcurl : initialisation impossible");
    return Easy(handle);
}

// Wipes each string up to its terminator while the nodes are still alive, then frees the whole
// chain in one call.
void WipeAndFree::operator()(curl_slist* list) const {
    for (curl_slist* node = list; node; node = node->next)
        if (node->data) std::memset(node->data, 0, std::strlen(node->data));
    if (auto a = api()) (*a)->slist_free_all(list);
}

// An empty `headers` passes null, which makes libcurl start a new list. On failure the existing
// list is untouched and still owned by `headers`.
bool append(Headers& headers, const char* line) {
    auto a = api();
    if (!a) return false;
    curl_slist* grown = (*a)->slist_append(headers.get(), line);
    if (!grown) return false;
    (void)headers.release();
    // The old head was released first because `grown` is normally that same node; resetting while
    // still owning it would free the list just extended.
    headers.reset(grown);
    return true;
}

void keep_rules(const Api& c, CURL* curl, const Rules& rules) {
    // At least 1 ms, because libcurl reads 0 as no time limit at all.
    const long timeout = std::max<long>(1, static_cast<long>(rules.timeout.count()));
    const long connect = rules.connect_timeout.count() > 0 ? static_cast<long>(rules.connect_timeout.count()) : timeout;
    c.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    c.easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout);
    // With a timeout of 5000 ms, a connect limit of 0 or 10000 gives 5000, and 2000 stays 2000.
    c.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(connect, timeout));
    c.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    c.easy_setopt(curl, CURLOPT_MAXREDIRS, 0L);
    c.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, rules.protocols);
    c.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 requires the certificate to match the host name.
    c.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    c.easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    switch (rules.proxy) {
    case Proxy::None:
        // An empty string turns proxies off even when the environment names one; null would let
        // the environment decide again.
        c.easy_setopt(curl, CURLOPT_PROXY, "");
        c.easy_setopt(curl, CURLOPT_NOPROXY, "*");
        break;
    // `CURLOPT_PROXY` is left alone so that the environment applies. Options persist on a handle,
    // so one earlier set up with `Proxy::None` keeps its empty proxy until it is reset.
    case Proxy::OutsideLoopback: c.easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1"); break;
    }
}

// Built from the code alone, so no URL, host or header can end up in the text. Codes not listed
// give "transport".
std::string transport_failure(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return "résolution du nom";
    case CURLE_COULDNT_CONNECT: return "connexion refusée";
    case CURLE_OPERATION_TIMEDOUT: return "délai dépassé";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: return "TLS";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING: return "connexion interrompue";
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return "adresse invalide";
    default: return "transport";
    }
}

} // namespace common::curl
