// The VexlStore and Session classes of the module.
#pragma once

#include <memory>
#include <vector>

#include "python/py_ref.h"
#include "engine/engine.h"

namespace vexl::py {

// The object behind VexlStore: one shared handle to the engine, never
// replaced after construction.
struct StoreObject {
  PyObject_HEAD
  std::shared_ptr<StorageEngine>* engine;
};

// The class objects, created on first use (null with an error set when the
// interpreter refuses).
PyObject* store_type();
PyObject* session_type();

StorageEngine& engine_of(PyObject* store);
// The receiver check of every VexlStore method (method_guard.h): false, with
// RuntimeError set, in a child made by fork() after the store was opened.
bool store_usable_here(PyObject* store, const char* context);
// Method tables that other files add to VexlStore.
const std::vector<PyMethodDef>& policy_methods();
const std::vector<PyMethodDef>& update_methods();
const std::vector<PyMethodDef>& lineage_methods();      // store_lineage.cc
const std::vector<PyMethodDef>& integrity_methods();    // store_integrity.cc
const std::vector<PyMethodDef>& maintenance_methods();  // store_maintenance.cc
const std::vector<PyMethodDef>& replay_methods();       // store_replay.cc
const std::vector<PyMethodDef>& analysis_methods();     // store_analyses.cc
const std::vector<PyMethodDef>& decision_methods();     // store_decisions.cc
const std::vector<PyMethodDef>& prospective_methods();  // store_prospective.cc
PyObject* open_session(PyObject* store, PyObject* args, PyObject* kwargs);
const std::shared_ptr<StorageEngine>& engine_handle(PyObject* store);

}  // namespace vexl::py
