#pragma once
// The shared state objects of the app, one per type, registered at start-up before the first call
// and kept until the process ends. Each object guards its own data.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <typeindex>

namespace app::shell {

class States {
public:
    // A second object of the same type is a programming error: the program stops.
    template <class T>
    void manage(std::shared_ptr<T> object) {
        if (!objects_.emplace(std::type_index(typeid(T)), std::move(object)).second) {
            std::fprintf(stderr, "state object registered twice: %s\n", typeid(T).name());
            std::abort();
        }
    }
    // Null when no object of that type is registered.
    template <class T>
    T* get() const {
        const auto it = objects_.find(std::type_index(typeid(T)));
        return it == objects_.end() ? nullptr : static_cast<T*>(it->second.get());
    }
    bool has(std::type_index type) const { return objects_.contains(type); }
    std::size_t size() const { return objects_.size(); }

private:
    std::map<std::type_index, std::shared_ptr<void>> objects_;
};

} // namespace app::shell
