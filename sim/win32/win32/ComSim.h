#pragma once

// Control side of COM: classes a test provides, the balance of apartment initialisations and
// the count of live objects.

#include <functional>
#include <string>

#include "win32/Com.h"
#include "win32/SimCore.h"

namespace win32::sim {

// Makes an object of the class answering `iid` (the factory returns it with one reference, or
// the failure CoCreateInstance should give). A registered class hides the stand-in's own class
// of the same id; a null factory removes the registration. Reset() clears them.
using ComFactory = std::function<HRESULT(const IID& iid, void** object)>;
void RegisterComClass(const CLSID& clsid, ComFactory factory);

// Makes the runtime class `name` activatable (RoGetActivationFactory asks the factory for the
// iid); a null factory removes it. Reset() clears them.
void RegisterActivationFactory(const std::u16string& name, ComFactory factory);
// CoIncrementMTAUsage calls not yet balanced.
int MtaUsage();

// Successful CoInitializeEx calls minus CoUninitialize calls, over every thread of the process.
int ComBalance();
// The stand-in's COM-style objects not yet freed by their last Release.
int LiveObjects();

}  // namespace win32::sim
