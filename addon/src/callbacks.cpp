/*
 * Carries log lines and progress reports from the thread that runs a work item to the JavaScript
 * functions of the object it belongs to. The library hooks find that object through the
 * thread-local currentContextData, copy the report into a heap record and post it. The deliver
 * functions then run on the JavaScript thread, take over the record and call the user's function.
 * setObjectFunctions has to run before work is queued, because a hook that finds no function drops
 * its report.
 */
#include "callbacks.h"

#include <string>

namespace {

struct LogMessage {
    int32_t level;
    std::string text;
};

struct ProgressReport {
    int32_t step;
    int32_t steps;
    float seconds;
};

const char* levelName(int32_t level) {
    switch (level) {
        case DN_LEVEL_INFO:
            return "info";
        case DN_LEVEL_WARN:
            return "warn";
        case DN_LEVEL_ERROR:
            return "error";
        default:
            return "debug";
    }
}

void deliverLogMessage(napi_env env, napi_value function, void* /*context*/, void* raw) {
    // Owning the record from the first line frees it on each way out, the early return at teardown
    // included.
    std::unique_ptr<LogMessage> message(static_cast<LogMessage*>(raw));
    if (env == nullptr || function == nullptr || !canRunJavaScript(env)) {
        return;  // the function is being released or the environment stops: discard
    }
    Napi::Env e(env);
    Napi::HandleScope scope(e);
    std::string text = message->text;
    // Strips line ends, so "loaded\r\n" arrives as "loaded"; a text of nothing but line ends is
    // still delivered, as an empty string.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    try {
        Napi::Function fn(env, function);
        fn.Call(e.Undefined(), {Napi::String::New(e, levelName(message->level)), Napi::String::New(e, text)});
    } catch (const Napi::Error& err) {
        // The call may have failed because the environment stopped meanwhile, so this is asked
        // again before the error is passed on.
        if (canRunJavaScript(env)) {
            napi_fatal_exception(env, err.Value());  // reaches the host's uncaught-exception handling
        }
    }
}

void deliverProgress(napi_env env, napi_value function, void* /*context*/, void* raw) {
    std::unique_ptr<ProgressReport> report(static_cast<ProgressReport*>(raw));
    if (env == nullptr || function == nullptr || !canRunJavaScript(env)) {
        return;
    }
    Napi::Env e(env);
    Napi::HandleScope scope(e);
    try {
        Napi::Function fn(env, function);
        fn.Call(e.Undefined(), {Napi::Number::New(e, report->step), Napi::Number::New(e, report->steps),
                                Napi::Number::New(e, report->seconds)});
    } catch (const Napi::Error& err) {
        if (canRunJavaScript(env)) {
            napi_fatal_exception(env, err.Value());
        }
    }
}

ThreadSafeCallback* createThreadSafeCallback(Napi::Env env, Napi::Function fn, const char* resourceName,
                                             napi_threadsafe_function_call_js call) {
    auto* cb = new ThreadSafeCallback(env);
    // The first 1 limits the queue to one waiting item, the second is the single thread reference
    // that release or closeAll gives back. cb is the finalizer's data, so it has to outlive the
    // function.
    napi_status status =
        napi_create_threadsafe_function(env, fn, nullptr, Napi::String::New(env, resourceName), 1, 1, cb,
                                        ThreadSafeCallback::onFinalize, nullptr, call, &cb->fn);
    if (status != napi_ok) {
        delete cb;
        NAPI_THROW_IF_FAILED(env, status, nullptr);
    }
    // An idle object does not keep the event loop alive; work items ref it while they run.
    napi_unref_threadsafe_function(env, cb->fn);
    return cb;
}

// Passes item to the queue, which owns it only after napi_ok; otherwise no deliver function will
// see it and it is freed here. The call blocks while the queue is full, so a slow JavaScript
// thread slows the work down.
template <typename T>
void post(ThreadSafeCallback* cb, T* item) {
    if (cb->finalized || cb->closed || napi_call_threadsafe_function(cb->fn, item, napi_tsfn_blocking) != napi_ok) {
        delete item;  // the function is closing
    }
}

}  // namespace

void onLibraryLog(dn_log_level_t level, const char* text, void* /*data*/) {
    CPPContextData* data = currentContextData;
    if (data == nullptr || data->logFunction == nullptr || text == nullptr) {
        return;
    }
    post(data->logFunction, new LogMessage{(int32_t)level, std::string(text)});
}

void onLibraryProgress(int step, int steps, float seconds, void* /*data*/) {
    CPPContextData* data = currentContextData;
    if (data == nullptr || data->progressFunction == nullptr) {
        return;
    }
    post(data->progressFunction, new ProgressReport{step, steps, seconds});
}

// Both arguments are checked before either function is created, so a wrong progress argument
// leaves no log function behind. Only undefined means none: null is refused with the TypeError.
void setObjectFunctions(Napi::Env env, CPPContextData& data, Napi::Value log, Napi::Value progress) {
    if (!log.IsUndefined() && !log.IsFunction()) {
        NAPI_THROW_VOID(Napi::TypeError::New(env, "The log argument must be a function"));
    }
    if (!progress.IsUndefined() && !progress.IsFunction()) {
        NAPI_THROW_VOID(Napi::TypeError::New(env, "The progress argument must be a function"));
    }
    if (log.IsFunction()) {
        data.logFunction =
            createThreadSafeCallback(env, log.As<Napi::Function>(), "node-denoro-log-callback", deliverLogMessage);
    }
    if (progress.IsFunction()) {
        data.progressFunction = createThreadSafeCallback(env, progress.As<Napi::Function>(),
                                                         "node-denoro-progress-callback", deliverProgress);
    }
}
