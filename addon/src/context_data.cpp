#include "context_data.h"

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

void CPPContextData::releaseFunctions() {
    if (progressFunction != nullptr) {
        napi_release_threadsafe_function(progressFunction, napi_tsfn_abort);
        progressFunction = nullptr;
    }
    if (logFunction != nullptr) {
        napi_release_threadsafe_function(logFunction, napi_tsfn_abort);
        logFunction = nullptr;
    }
}

void CPPContextData::setFunctionsRef(bool ref) {
    for (napi_threadsafe_function fn : {logFunction, progressFunction}) {
        if (fn != nullptr) {
            if (ref) {
                napi_ref_threadsafe_function(env, fn);
            } else {
                napi_unref_threadsafe_function(env, fn);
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
