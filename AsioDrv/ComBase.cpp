/*++
Module: ComBase.cpp
    CUnknown and CClassFactory of the ASIO driver's image.
--*/
#include "ComBase.h"

#include <new>

namespace kolvivu::asio {

// Each CUnknown and CClassFactory constructor raises liveObjects, and each destructor lowers it.
std::atomic<long> CUnknown::liveObjects{0};
std::atomic<long> CUnknown::serverLocks{0};

// When not aggregated, the object controls itself through its own identity_.
CUnknown::CUnknown(IUnknown* outer) : owner_(outer != nullptr ? outer : &identity_) { ++liveObjects; }

CUnknown::~CUnknown() { --liveObjects; }

// The base class answers only IID_IUnknown. It hands out identity_ rather than owner_, so an
// aggregating outer object receives the inner, non-delegating unknown.
HRESULT STDMETHODCALLTYPE CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown) {
        *ppv = static_cast<IUnknown*>(&identity_);
        NonDelegatingAddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingAddRef() { return static_cast<ULONG>(++refs_); }

// The count is held in a local because this is gone after delete; the call returns the count after
// the decrement.
ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingRelease()
{
    long left = --refs_;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

// The factory counts as a live object, which keeps the DLL loaded for as long as any factory
// exists.
CClassFactory::CClassFactory(CreateFunction create) : create_(create) { ++CUnknown::liveObjects; }
CClassFactory::~CClassFactory() { --CUnknown::liveObjects; }

STDMETHODIMP CClassFactory::QueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CClassFactory::AddRef() { return static_cast<ULONG>(++refs_); }

STDMETHODIMP_(ULONG) CClassFactory::Release()
{
    long left = --refs_;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

STDMETHODIMP CClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // An aggregated object may only be asked for IID_IUnknown.
    if (outer != nullptr && !(riid == IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    HRESULT result = S_OK;
    CUnknown* object = create_(outer, &result);
    // A null object returns create_'s result if that result is a failure, and E_OUTOFMEMORY
    // otherwise.
    if (object == nullptr) return FAILED(result) ? result : E_OUTOFMEMORY;
    // The object's own reference comes from the query; a failed query frees it.
    object->NonDelegatingAddRef();
    result = object->NonDelegatingQueryInterface(riid, ppv);
    object->NonDelegatingRelease();
    return result;
}

STDMETHODIMP CClassFactory::LockServer(int lock)
{
    if (lock) {
        ++CUnknown::serverLocks;
    } else {
        --CUnknown::serverLocks;
    }
    return S_OK;
}

}  // namespace kolvivu::asio
