/*
 * Finds the call engine's shared library among the plugin paths, loads it and makes engines
 * through its one exported function. A candidate that is absent, does not load or lacks that
 * function is passed over for the next path.
 */
#include "platform/call_engine_module.h"

#include "platform/logging.h"
#include "platform/plugin_paths.h"

#include <QFileInfo>
#include <QLibrary>

namespace {
using CreateEngine = WebRtcEngine *(*)();

CreateEngine resolveCreate()
{
    for (const QString &path : pluginPaths(QStringLiteral("libyurntesk_gst.so"))) {
        if (!QFileInfo::exists(path))
            continue;
        // Kept loaded for the life of the process: engines and their
        // pipelines outlive any one call.
        auto *library = new QLibrary(path);
        // A missing symbol then makes the load fail here, where the next path can be tried, not
        // later during a call.
        library->setLoadHints(QLibrary::ResolveAllSymbolsHint);
        if (!library->load()) {
            qCWarning(lcCall) << "call engine module did not load:" << library->errorString();
            delete library;
            continue;
        }
        if (auto create = reinterpret_cast<CreateEngine>(library->resolve("yurntesk_create_call_engine")))
            return create;
        qCWarning(lcCall) << "call engine module has no entry:" << path;
    }
    return nullptr;
}
} // namespace

std::unique_ptr<WebRtcEngine> loadCallEngine()
{
    // The search runs once and its outcome is kept, failure included.
    static const CreateEngine create = resolveCreate();
    if (!create) {
        qCWarning(lcCall) << "no call engine module: calls are not available";
        return nullptr;
    }
    return std::unique_ptr<WebRtcEngine>(create());
}
