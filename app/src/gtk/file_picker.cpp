// The file picker: a native chooser on the loop, its answer awaited by the thread that asked.
#include <condition_variable>
#include <mutex>

#include "gtk/shell_impl.hpp"

namespace app::gtk {

// One question to the chooser, shared by the asking thread and the `picks` entry on the loop. An
// empty optional in `result` means the person chose nothing, an error means the shell ended.
struct PickWait {
    std::mutex mu;
    std::condition_variable cv;
    bool answered = false;
    std::expected<std::optional<std::vector<std::string>>, std::string> result;

    void answer(std::expected<std::optional<std::vector<std::string>>, std::string> r) {
        {
            std::lock_guard lock(mu);
            // The first answer wins: the waiting thread may already be moving `result` out.
            if (answered) return;
            result = std::move(r);
            answered = true;
        }
        cv.notify_all();
    }
};

std::expected<void, std::string> Shell::Impl::open_picker(shell::Pick kind, std::shared_ptr<PickWait> wait) {
    if (tearing_down) return std::unexpected(std::string(CLOSED_CHANNEL));
    Window* main = find("main");
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        nullptr, main ? GTK_WINDOW(main->window) : nullptr,
        kind == shell::Pick::Folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
        nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(native), kind == shell::Pick::Files);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    g_signal_connect(native, "response", G_CALLBACK(on_pick_response), this);
    // The entry keeps both the wait and the reference that gtk_file_chooser_native_new returned:
    // GTK does not own a native dialog, so on_pick_response or close_pickers has to drop it.
    picks.emplace(native, std::move(wait));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    return {};
}

void Shell::Impl::on_pick_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto* native = GTK_FILE_CHOOSER_NATIVE(dialog);
    auto it = self->picks.find(native);
    if (it == self->picks.end()) return;
    std::shared_ptr<PickWait> wait = std::move(it->second);
    self->picks.erase(it);
    std::optional<std::vector<std::string>> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        std::vector<std::string> entries;
        GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(native));
        for (GSList* f = files; f; f = f->next) {
            auto* file = static_cast<GFile*>(f->data);
            gchar* path = g_file_get_path(file);
            // A file without a local path, such as one on a remote mount, is given as its URI.
            entries.push_back(path ? take_gstring(path) : take_gstring(g_file_get_uri(file)));
        }
        g_slist_free_full(files, g_object_unref);
        // An accepted dialog with no files leaves `chosen` empty, the same answer as a cancel.
        if (!entries.empty()) chosen = std::move(entries);
    }
    wait->answer(std::move(chosen));
    g_object_unref(native);
}

void Shell::Impl::close_pickers() {
    // The map is emptied before the dialogs are destroyed, so a response arriving meanwhile finds
    // no entry and cannot release a dialog twice.
    auto open = std::move(picks);
    picks.clear();
    for (auto& [native, wait] : open) {
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native));
        wait->answer(std::unexpected(std::string(CLOSED_CHANNEL)));
        g_object_unref(native);
    }
}

std::expected<std::optional<std::vector<std::string>>, std::string> Shell::pick(shell::Pick kind) {
    if (impl_->loop_ended()) return std::unexpected(std::string(CLOSED_CHANNEL));
    // The answer comes from the loop itself: waiting for it there would stop it.
    if (impl_->on_loop_thread()) return std::unexpected(std::string("a picker cannot be awaited on the window loop"));
    auto wait = std::make_shared<PickWait>();
    // The loop only opens the dialog and goes on turning. The wait is held by both sides, so it
    // outlives whichever lets go first.
    auto opened = impl_->on_loop<void>([this, kind, wait] { return impl_->open_picker(kind, wait); });
    if (!opened) return std::unexpected(std::string(CLOSED_CHANNEL));
    std::unique_lock lock(wait->mu);
    // The answer may come before this thread gets here: the predicate then holds at once and no
    // wake-up is missed.
    wait->cv.wait(lock, [&] { return wait->answered; });
    return std::move(wait->result);
}

} // namespace app::gtk
