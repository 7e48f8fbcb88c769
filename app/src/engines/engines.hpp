#pragma once
// The Codex and Grok engines' shared state objects, in their least form: empty registries and no
// app-server process.
namespace app::engines {

struct GrokRegistry {};
struct CodexRegistry {};
struct EngineRegistry {};

class AppServerProcess {
public:
    void kill_blocking();
};

} // namespace app::engines
