#pragma once

// libmosquitto, loaded when a command publishes rather than when movara-cli starts: it brings
// libssl and libcrypto, whose loading would add about 2.5 ms to every one-shot command.

#include <mosquitto.h>

#include <optional>
#include <string>

namespace movara::cli::publish {

class MosquittoLibrary {
public:
    // Loads the library and resolves every entry point used; Loaded() tells whether all were.
    MosquittoLibrary();
    ~MosquittoLibrary();
    MosquittoLibrary(const MosquittoLibrary&) = delete;
    MosquittoLibrary& operator=(const MosquittoLibrary&) = delete;

    bool Loaded() const { return loaded; }
    // Why it could not be loaded, as one line.
    const std::string& Error() const { return error; }

    decltype(&::mosquitto_lib_init) lib_init = nullptr;
    decltype(&::mosquitto_lib_cleanup) lib_cleanup = nullptr;
    decltype(&::mosquitto_new) new_client = nullptr;
    decltype(&::mosquitto_destroy) destroy = nullptr;
    decltype(&::mosquitto_int_option) int_option = nullptr;
    decltype(&::mosquitto_max_inflight_messages_set) max_inflight_messages_set = nullptr;
    decltype(&::mosquitto_connect_callback_set) connect_callback_set = nullptr;
    decltype(&::mosquitto_disconnect_callback_set) disconnect_callback_set = nullptr;
    decltype(&::mosquitto_publish_callback_set) publish_callback_set = nullptr;
    decltype(&::mosquitto_log_callback_set) log_callback_set = nullptr;
    decltype(&::mosquitto_will_set) will_set = nullptr;
    decltype(&::mosquitto_username_pw_set) username_pw_set = nullptr;
    decltype(&::mosquitto_tls_set) tls_set = nullptr;
    decltype(&::mosquitto_connect_async) connect_async = nullptr;
    decltype(&::mosquitto_disconnect) disconnect = nullptr;
    decltype(&::mosquitto_publish) publish = nullptr;
    decltype(&::mosquitto_publish_v5) publish_v5 = nullptr;
    decltype(&::mosquitto_property_add_int32) property_add_int32 = nullptr;
    decltype(&::mosquitto_property_free_all) property_free_all = nullptr;
    decltype(&::mosquitto_subscribe) subscribe = nullptr;
    decltype(&::mosquitto_subscribe_multiple) subscribe_multiple = nullptr;
    decltype(&::mosquitto_unsubscribe) unsubscribe = nullptr;
    decltype(&::mosquitto_message_callback_set) message_callback_set = nullptr;
    decltype(&::mosquitto_subscribe_callback_set) subscribe_callback_set = nullptr;
    decltype(&::mosquitto_socket) socket = nullptr;
    decltype(&::mosquitto_want_write) want_write = nullptr;
    decltype(&::mosquitto_loop_read) loop_read = nullptr;
    decltype(&::mosquitto_loop_write) loop_write = nullptr;
    decltype(&::mosquitto_loop_misc) loop_misc = nullptr;
    decltype(&::mosquitto_connack_string) connack_string = nullptr;
    decltype(&::mosquitto_reason_string) reason_string = nullptr;
    decltype(&::mosquitto_strerror) strerror = nullptr;

    // The certificate check's result of the handle's TLS connection (OpenSSL's X509_V_ERR_*
    // code, 0 when it passed), from the libssl libmosquitto brought in; none where that cannot
    // be asked (no TLS connection, Windows).
    std::optional<long> VerifyResult(mosquitto* handle) const;

private:
    template <typename F> void Resolve(F& entry, const char* name);

    void* library = nullptr; // the dlopen() or LoadLibrary() handle
    void* (*ssl_get)(mosquitto*) = nullptr;              // optional
    long (*ssl_get_verify_result)(const void*) = nullptr; // libssl's, optional
    std::string fileName;
    bool loaded = false;
    std::string error;
};

} // namespace movara::cli::publish
