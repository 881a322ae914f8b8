/*
 * Opens libmosquitto at run time and fills one function pointer per entry point, so that callers
 * reach the library through this object's members. The constructor loads the library and then
 * looks up each name; a missing one turns loaded off, so Loaded() has to be checked before calling
 * through the pointers. Two further pointers, used by VerifyResult alone, may stay null without
 * affecting loaded. The destructor unloads the library, so no pointer may be used after it.
 */
#include "MosquittoLibrary.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace movara::cli::publish {

// A failed load returns early with loaded still false, every pointer still null and the reason in
// error.
MosquittoLibrary::MosquittoLibrary()
#ifdef _WIN32
    : fileName("mosquitto.dll")
#else
    // The library's ABI version (libmosquitto.so.1, also for mosquitto 2).
    : fileName("libmosquitto.so.1")
#endif
{
#ifdef _WIN32
    library = reinterpret_cast<void*>(LoadLibraryA(fileName.c_str()));
    if (library == nullptr) {
        error = "the MQTT library could not be loaded: cannot load " + fileName + " (error "
                + std::to_string(GetLastError()) + ")";
        return;
    }
#else
    // RTLD_NOW binds the library's own symbols here, so an unresolved one fails the load instead
    // of a later call.
    library = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        // dlerror() clears its message when read and may return null, so it is called once and the
        // file name stands in for a missing text.
        const char* why = dlerror();
        error = std::string("the MQTT library could not be loaded: ") + (why != nullptr ? why : fileName);
        return;
    }
#endif
    // Must come before the first Resolve(), which notes a missing entry only while this is true.
    loaded = true;
    Resolve(lib_init, "mosquitto_lib_init");
    Resolve(lib_cleanup, "mosquitto_lib_cleanup");
    Resolve(new_client, "mosquitto_new");
    Resolve(destroy, "mosquitto_destroy");
    Resolve(int_option, "mosquitto_int_option");
    Resolve(max_inflight_messages_set, "mosquitto_max_inflight_messages_set");
    Resolve(connect_callback_set, "mosquitto_connect_callback_set");
    Resolve(disconnect_callback_set, "mosquitto_disconnect_callback_set");
    Resolve(publish_callback_set, "mosquitto_publish_callback_set");
    Resolve(log_callback_set, "mosquitto_log_callback_set");
    Resolve(will_set, "mosquitto_will_set");
    Resolve(username_pw_set, "mosquitto_username_pw_set");
    Resolve(tls_set, "mosquitto_tls_set");
    Resolve(connect_async, "mosquitto_connect_async");
    Resolve(disconnect, "mosquitto_disconnect");
    Resolve(publish, "mosquitto_publish");
    Resolve(publish_v5, "mosquitto_publish_v5");
    Resolve(property_add_int32, "mosquitto_property_add_int32");
    Resolve(property_free_all, "mosquitto_property_free_all");
    Resolve(subscribe, "mosquitto_subscribe");
    Resolve(subscribe_multiple, "mosquitto_subscribe_multiple");
    Resolve(unsubscribe, "mosquitto_unsubscribe");
    Resolve(message_callback_set, "mosquitto_message_callback_set");
    Resolve(subscribe_callback_set, "mosquitto_subscribe_callback_set");
    Resolve(socket, "mosquitto_socket");
    Resolve(want_write, "mosquitto_want_write");
    Resolve(loop_read, "mosquitto_loop_read");
    Resolve(loop_write, "mosquitto_loop_write");
    Resolve(loop_misc, "mosquitto_loop_misc");
    Resolve(connack_string, "mosquitto_connack_string");
    Resolve(reason_string, "mosquitto_reason_string");
    Resolve(strerror, "mosquitto_strerror");
#ifndef _WIN32
    if (!loaded)
        return;
    // Only to name why a certificate was refused: nothing fails without them. libssl is loaded
    // already (libmosquitto needs it); RTLD_NOLOAD takes that copy and loads nothing new.
    ssl_get = reinterpret_cast<void* (*)(mosquitto*)>(dlsym(library, "mosquitto_ssl_get"));
    if (void* ssl = dlopen("libssl.so.3", RTLD_NOW | RTLD_NOLOAD); ssl != nullptr) {
        ssl_get_verify_result = reinterpret_cast<long (*)(const void*)>(dlsym(ssl, "SSL_get_verify_result"));
        dlclose(ssl); // still loaded: libmosquitto holds it
    }
#endif
}

std::optional<long> MosquittoLibrary::VerifyResult(mosquitto* handle) const
{
    if (ssl_get == nullptr || ssl_get_verify_result == nullptr || handle == nullptr)
        return std::nullopt;
    const void* ssl = ssl_get(handle);
    // None rather than 0, since 0 would read as a certificate that passed.
    if (ssl == nullptr)
        return std::nullopt;
    return ssl_get_verify_result(ssl);
}

MosquittoLibrary::~MosquittoLibrary()
{
    // Tests the handle, not loaded: a library that opened but lacked an entry point still has to
    // be closed.
    if (library == nullptr)
        return;
#ifdef _WIN32
    FreeLibrary(reinterpret_cast<HMODULE>(library));
#else
    dlclose(library);
#endif
}

template <typename F> void MosquittoLibrary::Resolve(F& entry, const char* name)
{
#ifdef _WIN32
    entry = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(library), name)));
#else
    entry = reinterpret_cast<F>(dlsym(library, name));
#endif
    // The first missing name wins: it turns loaded off, so later misses leave error as it is,
    // though their lookups still run.
    if (entry == nullptr && loaded) {
        loaded = false;
        error = std::string("the MQTT library has no ") + name + ": " + fileName;
    }
}

} // namespace movara::cli::publish
