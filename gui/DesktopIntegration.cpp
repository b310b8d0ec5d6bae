/*
 * Connects the program to the desktop in three ways. Icons prefer the desktop's icon theme and
 * fall back to artwork compiled into resources. The notification-area icon turns the desktop's
 * activations into a plain click signal. An X11 request keeps a window off the taskbar. Tray
 * availability can be forced through a process-wide override that isAvailable and
 * setAvailableForTesting share. The taskbar request either writes a property or messages the
 * window manager, depending on whether the window is mapped, and does nothing outside an xcb
 * session.
 */
#include "gui/DesktopIntegration.h"

#include <QApplication>
#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <QWidget>

#if __has_include(<xcb/xcb.h>) && defined(NORVALE_HAVE_XCB)
#include <xcb/xcb.h>
// Set only when the xcb header exists and the build defines NORVALE_HAVE_XCB; without it every X11
// branch below is compiled out and skipTaskbar does nothing.
#define NORVALE_X11 1
#endif

// The resource lives in this static library; without a reference the linker would drop it.
static void initIconResources()
{
    Q_INIT_RESOURCE(icons);
}

namespace Norvale {

namespace Icons {

namespace {
// Maps the layout's own icon names to icon-theme names; any other name gives an empty string,
// which sends icon() straight to the own artwork.
QString themeName(const QString &name)
{
    if (name == QLatin1String("folder32"))
        return QStringLiteral("folder");
    if (name == QLatin1String("feedback"))
        return QStringLiteral("mail-send");
    if (name == QLatin1String("about"))
        return QStringLiteral("help-about");
    if (name == QLatin1String("help"))
        return QStringLiteral("help-contents");
    if (name == QLatin1String("exit"))
        return QStringLiteral("application-exit");
    return {};
}
} // namespace

QIcon ownIcon(const QString &name)
{
    // The function-local static registers the resources once, on the first call, before any
    // resource path below is read.
    static const bool initialised = (initIconResources(), true);
    Q_UNUSED(initialised);
    QIcon icon;
    // Adds a 16 and a 32 pixel image, e.g. "exit" gives ":/icons/exit-16.png" and
    // ":/icons/exit-32.png", so Qt can pick the size that fits.
    for (const int size : {16, 32}) {
        const QString path = QStringLiteral(":/icons/%1-%2.png").arg(name).arg(size);
        icon.addFile(path, QSize(size, size));
    }
    return icon;
}

QIcon icon(const QString &name)
{
    const QString themed = themeName(name);
    // The theme wins only when it has the mapped name; for unmapped names or a theme without it,
    // the own artwork is used.
    if (!themed.isEmpty() && QIcon::hasThemeIcon(themed))
        return QIcon::fromTheme(themed);
    return ownIcon(name);
}

} // namespace Icons

namespace {
std::optional<bool> &availabilityOverride()
{
    // One value for the whole process, shared by isAvailable and setAvailableForTesting; empty
    // means no override.
    static std::optional<bool> value;
    return value;
}
} // namespace

// The QSystemTrayIcon is a child of this object, so it is deleted together with it.
TrayIcon::TrayIcon(const QIcon &icon, const QString &toolTip, QObject *parent)
    : QObject(parent)
    , m_icon(new QSystemTrayIcon(icon, this))
{
    m_icon->setToolTip(toolTip);
    connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Only a single activation counts as a click; double clicks, context-menu requests and
        // middle clicks are ignored.
        if (reason == QSystemTrayIcon::Trigger)
            Q_EMIT clicked();
    });
}

TrayIcon::~TrayIcon() = default;

void TrayIcon::setVisible(bool visible)
{
    m_icon->setVisible(visible);
}

bool TrayIcon::isVisible() const
{
    return m_icon->isVisible();
}

QString TrayIcon::toolTip() const
{
    return m_icon->toolTip();
}

void TrayIcon::showMessage(const QString &title, const QString &text)
{
    m_icon->showMessage(title, text, QSystemTrayIcon::Information);
}

bool TrayIcon::isAvailable()
{
    // A set override, true or false, wins over what the desktop reports.
    if (availabilityOverride())
        return *availabilityOverride();
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayIcon::setAvailableForTesting(std::optional<bool> available)
{
    availabilityOverride() = available;
}

namespace Taskbar {

#ifdef NORVALE_X11
namespace {
xcb_atom_t internAtom(xcb_connection_t *connection, const char *name)
{
    // only_if_exists is 0, so the server creates the atom if it is not yet known; the reply is
    // awaited, so each call is a round trip.
    const auto cookie = xcb_intern_atom(connection, 0, static_cast<uint16_t>(qstrlen(name)), name);
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    // A failed request gives XCB_ATOM_NONE, which makes skipTaskbar give up.
    if (!reply)
        return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    // xcb allocates the reply, and the caller must free it.
    free(reply);
    return atom;
}
} // namespace
#endif

void skipTaskbar(QWidget *window, bool mapped)
{
#ifdef NORVALE_X11
    // Under any other platform plugin, such as Wayland, there is no X connection to use.
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    auto *x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection())
        return;
    xcb_connection_t *connection = x11->connection();
    const auto id = static_cast<xcb_window_t>(window->winId());
    const xcb_atom_t state = internAtom(connection, "_NET_WM_STATE");
    const xcb_atom_t skip = internAtom(connection, "_NET_WM_STATE_SKIP_TASKBAR");
    // Without either atom no request can be formed, so the window is left as it is.
    if (state == XCB_ATOM_NONE || skip == XCB_ATOM_NONE)
        return;
    if (!mapped) {
        // Before mapping, the window manager reads the property itself (Qt keeps atoms it does not
        // manage when it adds its own).
        bool present = false;
        // Reads the window's current _NET_WM_STATE atom list, up to 1024 32-bit items.
        const auto cookie = xcb_get_property(connection, 0, id, state, XCB_ATOM_ATOM, 0, 1024);
        if (xcb_get_property_reply_t *reply = xcb_get_property_reply(connection, cookie, nullptr)) {
            const auto *atoms = static_cast<const xcb_atom_t *>(xcb_get_property_value(reply));
            // The value length is in bytes, so dividing by the atom size gives the atom count.
            const int count = xcb_get_property_value_length(reply) / static_cast<int>(sizeof(xcb_atom_t));
            for (int i = 0; i < count; ++i)
                present = present || atoms[i] == skip;
            free(reply);
        }
        // Appending only when the atom is absent keeps repeated calls from listing the skip atom
        // twice.
        if (!present)
            xcb_change_property(connection, XCB_PROP_MODE_APPEND, id, state, XCB_ATOM_ATOM, 32, 1, &skip);
    } else {
        // A mapped window must ask the window manager through the root window.
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = id;
        message.type = state;
        message.data.data32[0] = 1; // _NET_WM_STATE_ADD
        message.data.data32[1] = skip;
        message.data.data32[2] = 0;
        message.data.data32[3] = 1; // request from a normal application
        // EWMH state requests go to the root window of the first screen, with the substructure
        // masks, so the window manager receives them.
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char *>(&message));
    }
    // No reply is awaited after these requests, so this flush is what sends them to the server
    // now.
    xcb_flush(connection);
#else
    Q_UNUSED(window);
    Q_UNUSED(mapped);
#endif
}

} // namespace Taskbar

} // namespace Norvale
