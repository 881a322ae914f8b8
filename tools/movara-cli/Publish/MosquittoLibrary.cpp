#include "MosquittoLibrary.h"

namespace movara::cli::publish {

MosquittoLibrary::MosquittoLibrary()
    // The library's ABI version (libmosquitto.so.1, also for mosquitto 2); Windows ignores it.
    : library(QStringLiteral("mosquitto"), 1)
{
    if (!library.load()) {
        error = "the MQTT library could not be loaded: " + library.errorString().toStdString();
        return;
    }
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
    Resolve(socket, "mosquitto_socket");
    Resolve(want_write, "mosquitto_want_write");
    Resolve(loop_read, "mosquitto_loop_read");
    Resolve(loop_write, "mosquitto_loop_write");
    Resolve(loop_misc, "mosquitto_loop_misc");
    Resolve(connack_string, "mosquitto_connack_string");
    Resolve(strerror, "mosquitto_strerror");
}

template <typename F> void MosquittoLibrary::Resolve(F& entry, const char* name)
{
    entry = reinterpret_cast<F>(library.resolve(name));
    if (entry == nullptr && loaded) {
        loaded = false;
        error = std::string("the MQTT library has no ") + name + ": " + library.fileName().toStdString();
    }
}

} // namespace movara::cli::publish
