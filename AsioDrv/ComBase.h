/*++
Module: ComBase.h
    The COM base classes compiled into the ASIO driver's image: CUnknown,
    the non-delegating base that keeps the reference count and the pointer
    to the controlling IUnknown, and CClassFactory, the factory that
    DllGetClassObject hands out for the DLL's one class. Both raise the
    DLL-wide count of live objects that DllCanUnloadNow reads.

    The image is built with hidden visibility and exports only its entry
    points, so these names never meet the kernel-side CUnknown of another
    image.
--*/
#pragma once

#include <unknwn.h>

#include <atomic>

namespace kolvivu::asio {

// The non-delegating IUnknown of an object: its own reference count and
// interfaces, whatever controls it.
struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;
};

class CUnknown : public INonDelegatingUnknown {
public:
    explicit CUnknown(IUnknown* outer);
    virtual ~CUnknown();
    CUnknown(const CUnknown&) = delete;
    CUnknown& operator=(const CUnknown&) = delete;

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

    IUnknown* owner() const { return owner_; }
    // Live objects and factories of the DLL, and server locks.
    static std::atomic<long> liveObjects;
    static std::atomic<long> serverLocks;

private:
    // The object's own IUnknown: a real IUnknown that forwards to the
    // non-delegating slots, the controlling IUnknown when not aggregated.
    struct Identity final : public IUnknown {
        explicit Identity(CUnknown* object) : object_(object) {}
        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
        {
            return object_->NonDelegatingQueryInterface(riid, ppv);
        }
        STDMETHODIMP_(ULONG) AddRef() override { return object_->NonDelegatingAddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return object_->NonDelegatingRelease(); }
        CUnknown* object_;
    };

    Identity identity_{this};
    IUnknown* owner_;  // weak: the controlling IUnknown (identity_ when not aggregated)
    std::atomic<long> refs_{0};
};

using CreateFunction = CUnknown* (*)(IUnknown* outer, HRESULT* result);

class CClassFactory final : public IClassFactory {
public:
    explicit CClassFactory(CreateFunction create);
    ~CClassFactory();
    CClassFactory(const CClassFactory&) = delete;
    CClassFactory& operator=(const CClassFactory&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
    STDMETHODIMP LockServer(int lock) override;

private:
    CreateFunction create_;
    std::atomic<long> refs_{1};
};

}  // namespace kolvivu::asio
