// Windows toast notifications over the WinRT ABI. The cross compiler's headers
// have no Windows.UI.Notifications, so the few interfaces used here are
// declared below with their published interface ids and method order.

#include "platform/win_toast.h"

#include <windows.h>
#include <eventtoken.h>
#include <inspectable.h>
#include <roapi.h>
#include <shobjidl.h>
#include <winstring.h>

#include <sstream>

namespace mw::platform::win {
namespace {

// --- the WinRT interfaces used, in vtable order after IInspectable ---

struct IXmlDocumentIO : IInspectable {
    // A call through these declarations picks its function by position in the vtable, so methods
    // that are not called here still have to stand in their place.
    virtual HRESULT STDMETHODCALLTYPE LoadXml(HSTRING xml) = 0;
    virtual HRESULT STDMETHODCALLTYPE LoadXmlWithSettings(HSTRING xml, IInspectable *settings) = 0;
    virtual HRESULT STDMETHODCALLTYPE SaveToFileAsync(IInspectable *file, IInspectable **action) = 0;
};
// Declared ahead because the notifier's methods take pointers to it.
struct IToastNotification;
struct IToastNotifier : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE Show(IToastNotification *notification) = 0;
    virtual HRESULT STDMETHODCALLTYPE Hide(IToastNotification *notification) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Setting(int *value) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddToSchedule(IInspectable *scheduled) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveFromSchedule(IInspectable *scheduled) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetScheduledToastNotifications(IInspectable **value) = 0;
};
struct IToastNotificationManagerStatics : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE CreateToastNotifier(IToastNotifier **value) = 0;
    // The variant with an id ties the notifier to the identity that `init` registers; the plain
    // one relies on the identity of the calling process.
    virtual HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(HSTRING applicationId, IToastNotifier **value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTemplateContent(int type, IInspectable **value) = 0;
};
struct IToastNotificationHistory : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE RemoveGroup(HSTRING group) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveGroupWithId(HSTRING group, HSTRING applicationId) = 0;
    // The form `remove` uses: tag, group and application id together name one toast.
    virtual HRESULT STDMETHODCALLTYPE RemoveGroupedTagWithId(HSTRING tag, HSTRING group, HSTRING applicationId) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveGroupedTag(HSTRING tag, HSTRING group) = 0;
    virtual HRESULT STDMETHODCALLTYPE Remove(HSTRING tag) = 0;
    virtual HRESULT STDMETHODCALLTYPE Clear() = 0;
    virtual HRESULT STDMETHODCALLTYPE ClearWithId(HSTRING applicationId) = 0;
};
// A separate interface on the same manager object, reached with QueryInterface; it leads to the
// history from which shown toasts can be removed.
struct IToastNotificationManagerStatics2 : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_History(IToastNotificationHistory **value) = 0;
};
struct IToastNotificationFactory : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE CreateToastNotification(IInspectable *content, IToastNotification **value) = 0;
};
// TypedEventHandler<ToastNotification, IInspectable>
struct IToastActivatedHandler : IUnknown {
    // IUnknown is the base here, not IInspectable, as for WinRT delegates in general; the wrong
    // base would shift Invoke by three slots.
    virtual HRESULT STDMETHODCALLTYPE Invoke(IToastNotification *sender, IInspectable *args) = 0;
};
struct IToastNotification : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_Content(IInspectable **value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ExpirationTime(IInspectable *value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ExpirationTime(IInspectable **value) = 0;
    // The handlers for Dismissed and Failed are typed as plain IUnknown pointers, which have the
    // same size in the call, so their delegate types need no declaration.
    virtual HRESULT STDMETHODCALLTYPE add_Dismissed(IUnknown *handler, EventRegistrationToken *token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_Dismissed(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_Activated(IToastActivatedHandler *handler, EventRegistrationToken *token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_Activated(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_Failed(IUnknown *handler, EventRegistrationToken *token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_Failed(EventRegistrationToken token) = 0;
};
struct IToastNotification2 : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE put_Tag(HSTRING value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Tag(HSTRING *value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Group(HSTRING value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Group(HSTRING *value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_SuppressPopup(boolean value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_SuppressPopup(boolean *value) = 0;
};
struct IToastActivatedEventArgs : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_Arguments(HSTRING *value) = 0;
};

constexpr GUID kIidXmlDocumentIO = {0x6cd0e74e, 0xee65, 0x4489, {0x9e, 0xbf, 0xca, 0x43, 0xe8, 0x7b, 0xa6, 0x37}};
constexpr GUID kIidXmlDocument = {0xf7f3a506, 0x1e87, 0x42d6, {0xbc, 0xfb, 0xb8, 0xc8, 0x09, 0xfa, 0x54, 0x94}};
constexpr GUID kIidManagerStatics = {0x50ac103f, 0xd235, 0x4598, {0xbb, 0xef, 0x98, 0xfe, 0x4d, 0x1a, 0x3a, 0xd4}};
constexpr GUID kIidManagerStatics2 = {0x7ab93c52, 0x0e48, 0x4750, {0xba, 0x9d, 0x1a, 0x41, 0x13, 0x98, 0x18, 0x47}};
constexpr GUID kIidNotificationFactory = {0x04124b20, 0x82c6, 0x4229, {0xb1, 0x09, 0xfd, 0x9e, 0xd4, 0x66, 0x2b, 0x53}};
constexpr GUID kIidNotification2 = {0x9dfb9fd1, 0x143a, 0x490e, {0x90, 0xbf, 0xb9, 0xfb, 0xa7, 0x13, 0x2d, 0xe7}};
constexpr GUID kIidActivatedArgs = {0xe3bf92f3, 0xc197, 0x436f, {0x82, 0x65, 0x06, 0x25, 0x82, 0x4f, 0x8d, 0xac}};
constexpr GUID kIidActivatedHandler = {0xab54de2d, 0x97d9, 0x5528, {0xb6, 0xad, 0x10, 0x5a, 0xfe, 0x15, 0x65, 0x30}};

// Shared by `show` and `remove`: a toast is found again only under the same group it was tagged
// with.
const wchar_t kGroup[] = L"murmelwick";

// An HSTRING that frees itself.
class HStr {
public:
    // The length is passed along, so the text is not cut at an embedded null. An empty text yields
    // a null handle, which WinRT treats as the empty string.
    explicit HStr(const std::wstring &s) { WindowsCreateString(s.c_str(), UINT32(s.size()), &m_h); }
    ~HStr()
    {
        if (m_h)
            WindowsDeleteString(m_h);
    }
    HStr(const HStr &) = delete;
    HStr &operator=(const HStr &) = delete;
    // Lends the handle without giving it away. A temporary HStr in an argument list lives until
    // the whole call has returned, which is long enough for the callee to read it.
    operator HSTRING() const { return m_h; }

private:
    HSTRING m_h = nullptr;
};

template <typename T> class Ptr {
public:
    Ptr() = default;
    ~Ptr() { reset(); }
    Ptr(const Ptr &) = delete;
    Ptr &operator=(const Ptr &) = delete;
    T **out()
    {
        // Releases what was held first, since the callee overwrites the raw pointer and the old
        // reference would be lost.
        reset();
        return &m_p;
    }
    void **outVoid() { return reinterpret_cast<void **>(out()); }
    T *operator->() const { return m_p; }
    T *get() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    void reset()
    {
        if (m_p)
            m_p->Release();
        m_p = nullptr;
    }

private:
    T *m_p = nullptr;
};

std::wstring hex(HRESULT hr)
{
    std::wostringstream s;
    // The cast to unsigned makes a failing, negative HRESULT print as its usual code, such as
    // 0x80004002 for E_NOINTERFACE.
    s << L"0x" << std::hex << static_cast<unsigned long>(hr);
    return s.str();
}

std::wstring fromHString(HSTRING h)
{
    UINT32 n = 0;
    const wchar_t *raw = WindowsGetStringRawBuffer(h, &n);
    return raw ? std::wstring(raw, n) : std::wstring();
}

// Makes text fit for both XML content and quoted attributes. Each input character is looked at
// once, so the ampersands it adds are not escaped again. The output can outgrow the reserved size:
// R&D goes from 3 characters to 7.
std::wstring escape(const std::wstring &in)
{
    std::wstring out;
    out.reserve(in.size());
    for (wchar_t c : in) {
        switch (c) {
        case L'&': out += L"&amp;"; break;
        case L'<': out += L"&lt;"; break;
        case L'>': out += L"&gt;"; break;
        case L'"': out += L"&quot;"; break;
        case L'\'': out += L"&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

// Hands the pressed button's argument and the toast's launch text back.
class ActivatedHandler final : public IToastActivatedHandler {
public:
    ActivatedHandler(std::wstring launch, ToastCenter::Activated cb) : m_launch(std::move(launch)), m_cb(std::move(cb))
    {
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **out) override
    {
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, kIidActivatedHandler)
            || IsEqualGUID(iid, IID_IAgileObject)) {
            *out = static_cast<IToastActivatedHandler *>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&m_refs); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG n = InterlockedDecrement(&m_refs);
        if (n == 0)
            delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE Invoke(IToastNotification *, IInspectable *args) override
    {
        std::wstring arguments;
        Ptr<IToastActivatedEventArgs> a;
        if (args && SUCCEEDED(args->QueryInterface(kIidActivatedArgs, a.outVoid()))) {
            HSTRING h = nullptr;
            if (SUCCEEDED(a->get_Arguments(&h)) && h) {
                arguments = fromHString(h);
                WindowsDeleteString(h);
            }
        }
        // A click on the body hands back the launch text itself.
        if (m_cb)
            m_cb(arguments == m_launch ? std::wstring() : arguments, m_launch);
        return S_OK;
    }

private:
    // Private, so that the object can only live on the heap and end through `Release`.
    ~ActivatedHandler() = default;
    // Starts at 1, the reference of whoever called `new`.
    LONG m_refs = 1;
    std::wstring m_launch;
    ToastCenter::Activated m_cb;
};

// The identity Windows shows and activates: HKCU\Software\Classes\AppUserModelId\<id>.
void registerIdentity(const std::wstring &appName, const std::wstring &aumid, const std::wstring &clsid)
{
    const std::wstring key = L"Software\\Classes\\AppUserModelId\\" + aumid;
    // The size is in bytes and includes the terminating null, as REG_SZ requires: a three-letter
    // name takes 8 bytes. The key is created if it does not exist.
    RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"DisplayName", REG_SZ, appName.c_str(),
                    DWORD((appName.size() + 1) * sizeof(wchar_t)));
    // The registry form of a class id has braces, which the caller's text comes without.
    const std::wstring braced = L"{" + clsid + L"}";
    RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"CustomActivator", REG_SZ, braced.c_str(),
                    DWORD((braced.size() + 1) * sizeof(wchar_t)));
}

} // namespace

// Keeps the Windows types out of the header, so that its users need no Windows includes.
struct ToastCenter::Impl {
    std::wstring aumid;
    Activated onActivated;
    Ptr<IToastNotifier> notifier;
    Ptr<IToastNotificationFactory> factory;
    Ptr<IToastNotificationHistory> history;
};

ToastCenter::ToastCenter() : m_impl(new Impl) {}
ToastCenter::~ToastCenter() { delete m_impl; }

// The notifier alone answers for the factory as well, because `init` drops it again when the
// factory can't be had.
bool ToastCenter::ready() const { return bool(m_impl->notifier); }

std::wstring ToastCenter::init(const std::wstring &appName, const std::wstring &appUserModelId,
                               const std::wstring &activatorClsid, Activated onActivated)
{
    m_impl->aumid = appUserModelId;
    m_impl->onActivated = std::move(onActivated);
    // The identity is set and registered before the notifier is made, since that is created for
    // this same id.
    SetCurrentProcessExplicitAppUserModelID(appUserModelId.c_str());
    registerIdentity(appName, appUserModelId, activatorClsid);

    Ptr<IToastNotificationManagerStatics> manager;
    HStr managerClass(L"Windows.UI.Notifications.ToastNotificationManager");
    HRESULT hr = RoGetActivationFactory(managerClass, kIidManagerStatics, manager.outVoid());
    if (FAILED(hr))
        return L"ToastNotificationManager " + hex(hr);
    hr = manager->CreateToastNotifierWithId(HStr(appUserModelId), m_impl->notifier.out());
    if (FAILED(hr))
        return L"CreateToastNotifierWithId " + hex(hr);
    Ptr<IToastNotificationManagerStatics2> manager2;
    // The history is optional: without it `init` still succeeds, and `remove` does nothing.
    if (SUCCEEDED(manager->QueryInterface(kIidManagerStatics2, manager2.outVoid())))
        manager2->get_History(m_impl->history.out());
    HStr toastClass(L"Windows.UI.Notifications.ToastNotification");
    hr = RoGetActivationFactory(toastClass, kIidNotificationFactory, m_impl->factory.outVoid());
    if (FAILED(hr)) {
        // Without the factory no toast can be built, so `ready` must go back to false.
        m_impl->notifier.reset();
        return L"ToastNotification " + hex(hr);
    }
    return {};
}

// Builds the whole toast as one string. The first text element is shown as the title, the second
// as the body. A call adds the scenario attribute to the opening tag, so that part must come
// before the tag is closed.
std::wstring ToastCenter::xmlOf(const Toast &t)
{
    std::wstring x = L"<toast launch=\"" + escape(t.launch) + L"\" activationType=\"foreground\"";
    if (t.call)
        x += L" scenario=\"incomingCall\"";
    x += L"><visual><binding template=\"ToastGeneric\"><text>" + escape(t.title) + L"</text><text>" + escape(t.body)
         + L"</text></binding></visual>";
    // Silent: the program plays its own sounds.
    x += L"<audio src=\"ms-winsoundevent:Notification.Default\" silent=\"true\" loop=\"false\"/>";
    if (!t.buttons.empty()) {
        x += L"<actions>";
        for (const auto &[argument, label] : t.buttons)
            x += L"<action content=\"" + escape(label) + L"\" arguments=\"" + escape(argument)
                 + L"\" activationType=\"foreground\"/>";
        x += L"</actions>";
    }
    return x + L"</toast>";
}

std::wstring ToastCenter::show(const Toast &t)
{
    if (!ready())
        return L"not ready";
    Ptr<IInspectable> doc;
    HRESULT hr = RoActivateInstance(HStr(L"Windows.Data.Xml.Dom.XmlDocument"), doc.out());
    if (FAILED(hr))
        return L"XmlDocument " + hex(hr);
    Ptr<IXmlDocumentIO> io;
    // The conditions run left to right and stop at the first failure, so `io` is used only once it
    // is set, and `hr` holds the code of the step that failed.
    if (FAILED(hr = doc->QueryInterface(kIidXmlDocumentIO, io.outVoid())) || FAILED(hr = io->LoadXml(HStr(xmlOf(t)))))
        return L"LoadXml " + hex(hr);
    Ptr<IInspectable> content;
    // CreateToastNotification expects the document's IXmlDocument pointer; another interface of
    // the same object would have a different vtable.
    if (FAILED(hr = doc->QueryInterface(kIidXmlDocument, content.outVoid())))
        return L"XmlDocument " + hex(hr);
    Ptr<IToastNotification> toast;
    if (FAILED(hr = m_impl->factory->CreateToastNotification(content.get(), toast.out())))
        return L"CreateToastNotification " + hex(hr);
    // The same tag in the program's group replaces the earlier toast.
    Ptr<IToastNotification2> tagged;
    // Has to happen before Show. Id 42 becomes the tag "42", which `remove` builds again in the
    // same way. If the interface is refused, the toast is still shown, but without a tag.
    if (SUCCEEDED(toast->QueryInterface(kIidNotification2, tagged.outVoid()))) {
        tagged->put_Tag(HStr(std::to_wstring(t.id)));
        tagged->put_Group(HStr(kGroup));
    }
    // The handler begins with one reference and add_Activated takes another; the Release below
    // gives up the first, leaving its life to the toast. The callback is copied, so each toast
    // carries its own.
    auto *handler = new ActivatedHandler(t.launch, m_impl->onActivated);
    EventRegistrationToken token{};
    toast->add_Activated(handler, &token);
    handler->Release();
    if (FAILED(hr = m_impl->notifier->Show(toast.get())))
        return L"Show " + hex(hr);
    return {};
}

void ToastCenter::remove(std::uint32_t id)
{
    if (m_impl->history)
        m_impl->history->RemoveGroupedTagWithId(HStr(std::to_wstring(id)), HStr(kGroup), HStr(m_impl->aumid));
}

} // namespace mw::platform::win
