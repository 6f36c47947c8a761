#include "context_data.h"

#include <mutex>
#include <unordered_set>

thread_local CPPContextData* currentContextData = nullptr;

std::shared_ptr<CPPContextData> makeContextData(napi_env env) {
    auto data  = std::make_shared<CPPContextData>(env);
    data->self = data;
    return data;
}

CPPContextData::~CPPContextData() {
    context.reset();
    upscaler.reset();
    releaseFunctions();
    pendingWorkers.clear();
}

namespace {

// Every live thread-safe function of every environment of the process.
std::mutex& callbacksMutex() {
    static std::mutex m;
    return m;
}
std::unordered_set<ThreadSafeCallback*>& liveCallbacks() {
    static std::unordered_set<ThreadSafeCallback*> set;
    return set;
}

}  // namespace

bool canRunJavaScript(napi_env env) {
    // Setting a property runs no script but is refused once the environment
    // stops (or while an exception is pending).
    napi_value object = nullptr, value = nullptr;
    return napi_create_object(env, &object) == napi_ok && napi_get_undefined(env, &value) == napi_ok &&
           napi_set_named_property(env, object, "probe", value) == napi_ok;
}

ThreadSafeCallback::ThreadSafeCallback(napi_env env) : env(env) {
    std::lock_guard<std::mutex> lock(callbacksMutex());
    liveCallbacks().insert(this);
}

ThreadSafeCallback::~ThreadSafeCallback() {
    std::lock_guard<std::mutex> lock(callbacksMutex());
    liveCallbacks().erase(this);
}

void ThreadSafeCallback::onFinalize(napi_env, void* data, void*) {
    auto* cb      = static_cast<ThreadSafeCallback*>(data);
    cb->finalized = true;
    if (cb->released) {
        delete cb;
    }
}

void ThreadSafeCallback::release(ThreadSafeCallback* cb) {
    if (cb == nullptr) {
        return;
    }
    if (cb->finalized) {
        delete cb;  // the host already destroyed the function at environment teardown
        return;
    }
    cb->released = true;
    // No worker thread calls it any more: the lines already queued are still
    // delivered (a failed creation's last ERROR line among them), then the host
    // finalizes the function, which frees cb.
    if (!cb->closed.exchange(true)) {
        napi_release_threadsafe_function(cb->fn, napi_tsfn_release);
    }
}

void ThreadSafeCallback::closeAll(napi_env env) {
    std::lock_guard<std::mutex> lock(callbacksMutex());
    for (ThreadSafeCallback* cb : liveCallbacks()) {
        if (cb->env == env && !cb->finalized && !cb->closed.exchange(true)) {
            napi_release_threadsafe_function(cb->fn, napi_tsfn_abort);
        }
    }
}

void CPPContextData::releaseFunctions() {
    ThreadSafeCallback::release(progressFunction);
    progressFunction = nullptr;
    ThreadSafeCallback::release(logFunction);
    logFunction = nullptr;
}

void CPPContextData::setFunctionsRef(bool ref) {
    for (ThreadSafeCallback* cb : {logFunction, progressFunction}) {
        if (cb != nullptr && !cb->finalized) {
            if (ref) {
                napi_ref_threadsafe_function(env, cb->fn);
            } else {
                napi_unref_threadsafe_function(env, cb->fn);
            }
        }
    }
}

void runNextWorker(CPPContextData& data) {
    if (data.running || data.pendingWorkers.empty()) {
        return;
    }
    std::unique_ptr<Napi::AsyncWorker> next = std::move(data.pendingWorkers.front());
    data.pendingWorkers.erase(data.pendingWorkers.begin());
    data.running = true;
    data.setFunctionsRef(true);
    // From here the host owns the item; it deletes itself after its completion step.
    try {
        next->Queue();
    } catch (...) {
        data.running = false;
        throw;
    }
    next.release();
}

void workerFinished(CPPContextData& data) {
    data.running = false;
    if (data.pendingWorkers.empty()) {
        data.setFunctionsRef(false);
    }
    runNextWorker(data);
}
