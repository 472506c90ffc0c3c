/*++
Module: stdunk.h (simulated platform)
    The kernel's CUnknown: a non-delegating IUnknown with a reference count
    and a controlling (outer) IUnknown, and the macros that give a class the
    three delegating IUnknown methods. Header-only, so it lives in the image
    of the driver that includes it; the last release deletes the object with
    the class's (or the driver's) operator delete.
--*/
#pragma once

#include <unknown.h>
#include <wdm.h>

#ifndef PURE
#define PURE = 0
#endif

struct INonDelegatingUnknown {
    virtual NTSTATUS NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) = 0;
    virtual ULONG NonDelegatingAddRef() = 0;
    virtual ULONG NonDelegatingRelease() = 0;
};
typedef INonDelegatingUnknown* PNONDELEGATINGUNKNOWN;

class CUnknown : public INonDelegatingUnknown {
private:
    // The object's own IUnknown as an IUnknown: what controls the object when
    // it has no outer object. It forwards to the non-delegating methods, so
    // the views' calls through GetOuterUnknown() are calls on a real IUnknown.
    class CNonDelegatingForwarder final : public IUnknown {
    public:
        explicit CNonDelegatingForwarder(CUnknown* owner) : m_owner(owner) {}
        STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID riid, void** ppv) override
        {
            return m_owner->NonDelegatingQueryInterface(riid, ppv);
        }
        STDMETHODIMP_(ULONG) AddRef() override { return m_owner->NonDelegatingAddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return m_owner->NonDelegatingRelease(); }

    private:
        CUnknown* m_owner;
    };

    LONG m_lRefCount;          // the object's reference count
    PUNKNOWN m_pUnknownOuter;  // the controlling IUnknown: the outer object, or this object's own
    CNonDelegatingForwarder m_forwarder;

public:
    explicit CUnknown(PUNKNOWN pUnknownOuter) : m_lRefCount(0), m_pUnknownOuter(nullptr), m_forwarder(this)
    {
        m_pUnknownOuter = pUnknownOuter != nullptr ? pUnknownOuter : static_cast<PUNKNOWN>(&m_forwarder);
    }
    virtual ~CUnknown() {}

    PUNKNOWN GetOuterUnknown() { return m_pUnknownOuter; }

    NTSTATUS NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override
    {
        if (IsEqualGUID(InterfaceId, IID_IUnknown)) {
            *Interface = static_cast<PVOID>(static_cast<INonDelegatingUnknown*>(this));
            NonDelegatingAddRef();
            return STATUS_SUCCESS;
        }
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG NonDelegatingAddRef() override { return (ULONG)InterlockedIncrement(&m_lRefCount); }
    ULONG NonDelegatingRelease() override
    {
        LONG left = InterlockedDecrement(&m_lRefCount);
        if (left == 0) {
            m_lRefCount++;  // keeps a stray AddRef/Release in the destructor from deleting twice
            delete this;
            return 0;
        }
        return (ULONG)left;
    }
};
typedef CUnknown* PCUNKNOWN;

// The three IUnknown methods of an interface view, forwarded to the
// controlling IUnknown, and the declaration of the class's own query.
#define DECLARE_STD_UNKNOWN()                                                            \
    NTSTATUS NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override; \
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID riid, void** ppv) override             \
    {                                                                                    \
        return GetOuterUnknown()->QueryInterface(riid, ppv);                             \
    }                                                                                    \
    STDMETHODIMP_(ULONG) AddRef() override { return GetOuterUnknown()->AddRef(); }       \
    STDMETHODIMP_(ULONG) Release() override { return GetOuterUnknown()->Release(); }

#define DEFINE_STD_CONSTRUCTOR(Class) \
    Class(PUNKNOWN pUnknownOuter) : CUnknown(pUnknownOuter) {}

#define QICAST(Type)        PVOID((Type)(this))
#define QICASTUNKNOWN(Type) PVOID(PUNKNOWN((Type)(this)))
