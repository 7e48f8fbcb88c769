// Desktop notifications over the session bus: a private bus of the test's own, first without a
// notification server, then with a stand-in one that records what it is sent.
#include <gio/gio.h>
#include <stdlib.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/process.hpp"
#include "gtk/gtk_shell.hpp"
#include "temp_dir.hpp"

namespace {

// GDBus checks calls and replies against this description, so its argument types must agree with
// the formats that `on_call` reads and returns.
constexpr const char* SERVER_XML = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method></interface></node>)";

struct Shown {
    // Copies of the texts, since the strings in a call belong to its parameters and go with them.
    std::string app, title, body;
};

// The stand-in server: owns the name on the bus and answers Notify on a loop of its own.
class NotificationServer {
public:
    explicit NotificationServer(const std::string& address) {
        // A context of its own lets the server answer while the test's thread is blocked in
        // `notify`.
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        std::mutex mu;
        std::condition_variable cv;
        bool ready = false;
        thread_ = std::jthread([&] {
            // This must come before the object is registered: GDBus runs `on_call` in the context
            // that is the thread's default at registration, and so on the loop below.
            g_main_context_push_thread_default(context_);
            GError* error = nullptr;
            // A private connection, apart from the process-wide one that `g_bus_get` shares. The
            // message bus flag makes GDBus send the opening `Hello` that a bus expects before
            // other calls.
            bus_ = g_dbus_connection_new_for_address_sync(
                address.c_str(),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            // Without a connection `bus_` stays null, but `ready` is still set further down, so
            // the constructor returns and `connected()` tells the test.
            if (bus_) {
                GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(SERVER_XML, nullptr);
                static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
                // Registered before the name is requested, so that a caller who finds the name
                // owned also finds the object behind it.
                g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", node->interfaces[0],
                                                  &vtable, this, nullptr, nullptr);
                // The registration keeps its own reference to the interface, so the parsed
                // description can go.
                g_dbus_node_info_unref(node);
                GVariant* owned = g_dbus_connection_call_sync(
                    bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                    g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
                if (owned) g_variant_unref(owned);
            }
            if (error) g_error_free(error);
            {
                // Notified under the lock: the constructor's locals are gone once it sees `ready`.
                std::lock_guard lock(mu);
                ready = true;
                cv.notify_all();
            }
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
        // The condition also covers a thread that was ready before the wait began. Taking the lock
        // makes the `bus_` written by that thread visible here.
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return ready; });
    }
    ~NotificationServer() {
        // The loop has to end before the join can return. The connection is closed after that,
        // when no `on_call` can still be running on the thread.
        g_main_loop_quit(loop_);
        thread_.join();
        if (bus_) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    bool connected() const { return bus_ != nullptr; }
    std::vector<Shown> shown() {
        // Calls are recorded on the server's thread, so the list is copied under the lock.
        std::lock_guard lock(mu_);
        return shown_;
    }

private:
    // Static, because GDBus takes a plain C function; the object arrives through `data`, as given
    // at registration.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<NotificationServer*>(data);
        if (std::string_view(method) == "Notify") {
            const gchar *app = nullptr, *icon = nullptr, *title = nullptr, *body = nullptr;
            guint32 replaces = 0;
            gint32 timeout = 0;
            GVariantIter *actions = nullptr, *hints = nullptr;
            // `&s` borrows the strings from `params` without a copy, so they are not freed. The
            // two arrays come as iterators, which have to be.
            g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &title, &body, &actions, &hints,
                          &timeout);
            {
                std::lock_guard lock(self->mu_);
                self->shown_.push_back({app, title, body});
            }
            g_variant_iter_free(actions);
            g_variant_iter_free(hints);
        }
        // The reply also gives up the invocation, which must not be used afterwards. The
        // notification id is 1 for each call.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    }

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    std::mutex mu_;
    std::vector<Shown> shown_;
    std::jthread thread_;
};

TEST(Notify, GoesToTheDesktopsNotificationServerOrFailsWithTheBusError) {
    test_support::TempDir dir;
    // The policy of Debian's session bus, on a socket of the test's own.
    test_support::spit(dir.path() / "bus.conf",
                       "<busconfig><type>session</type><listen>unix:path=" + (dir.path() / "bus").string() +
                           "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>");
    // `--nofork` keeps the daemon as the direct child, so the signal at the end reaches it.
    // `--print-address=1` writes the address to its stdout, which is read below.
    auto daemon = common::process::spawn(
        {.program = "dbus-daemon",
         .args = {"--config-file=" + (dir.path() / "bus.conf").string(), "--nofork", "--print-address=1"}});
    if (!daemon) GTEST_SKIP() << "no dbus-daemon: " << daemon.error();
    std::string address;
    // Read byte by byte up to the line break: the daemon keeps its stdout open while it runs, so
    // waiting for the end of the output would block. An empty read means that it ended without an
    // address.
    while (!address.ends_with('\n')) {
        auto more = common::file::read_up_to(daemon->stdout_pipe().get(), 1);
        ASSERT_TRUE(more && !more->empty()) << "the bus printed no address";
        address += *more;
    }
    address.pop_back();
    // The process's session bus is the first one it connects to: this one.
    ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1), 0);

    app::gtk::Shell shell({});
    // The bus answers but nobody owns the name yet, so the error has to name the missing service.
    auto none = shell.notify("Build done", "");
    ASSERT_FALSE(none.has_value());
    EXPECT_NE(none.error().find("org.freedesktop.Notifications"), std::string::npos) << none.error();

    {
        // The block ends the server and its connection while the daemon still runs.
        NotificationServer server(address);
        ASSERT_TRUE(server.connected());
        ASSERT_TRUE(shell.notify("Build done", "all 12 tests passed").has_value());
        // Text that is not UTF-8 reaches the bus repaired, never refused.
        ASSERT_TRUE(shell.notify("caf\xe9", "").has_value());
        const auto shown = server.shown();
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[0].app, "Kestrune Agent");
        EXPECT_EQ(shown[0].title, "Build done");
        EXPECT_EQ(shown[0].body, "all 12 tests passed");
        // The byte E9 starts a longer UTF-8 sequence that never comes, so it is replaced by
        // U+FFFD, the bytes EF BF BD.
        EXPECT_EQ(shown[1].title, "caf\xef\xbf\xbd");
    }
    daemon->kill(SIGTERM);
    // Waited for after the signal, so that no ended child is left behind.
    daemon->wait();
}

} // namespace
