/*
 * Presents one status item and its menu to desktop panels as two D-Bus objects that share a
 * private connection. The model is read in looks: one pass turns the button into ready-made
 * variants, another flattens the menu into a tree of row ids with a property set for each. Panel
 * calls are answered from such looks, and a change in the model is sent as the difference between
 * the last look and a new one. Signals of change go out only while a watcher has accepted the
 * item; on acceptance a fresh layout is announced, which covers whatever happened before. Clicks
 * travel the other way, from a row id back to the model's row.
 */
#include "platform/appkit/StatusNotifierItem.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <vector>

#include "platform/appkit/Image.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/StatusItem.h"
#include "platform/appkit/StatusItemDrawing.h"

namespace platform::appkit {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
// The item's Menu property hands this path to the panel, so the menu object has to be exported
// exactly here.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// GDBus checks incoming arguments against these signatures before it calls the handler, which is
// why method() unpacks parameters without testing their types. The order of the two interfaces
// matters as well: the constructor picks them by index, the item first and the menu second.
constexpr const char* kIntrospection = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <property name="XAyatanaLabel" type="s" access="read"/>
  <property name="XAyatanaLabelGuide" type="s" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
  <signal name="XAyatanaNewLabel"><arg name="label" type="s"/><arg name="guide" type="s"/></signal>
 </interface>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
   <arg name="propertyNames" type="as" direction="in"/>
   <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
   <arg name="properties" type="a(ia{sv})" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
   <arg name="value" type="v" direction="out"/>
  </method>
  <method name="Event">
   <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
   <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg name="ids" type="ai" direction="in"/>
   <arg name="updatesNeeded" type="ai" direction="out"/><arg name="idErrors" type="ai" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
  </signal>
  <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
  <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
 </interface>
</node>)xml";

// A variant that owns its reference.
struct Ref {
  GVariant* v = nullptr;
  Ref() = default;
  // Sinking takes over a floating value fresh from g_variant_new or a builder, so the caller has
  // nothing to unref. A value that is already owned gets one more reference instead.
  explicit Ref(GVariant* value) : v(value ? g_variant_ref_sink(value) : nullptr) {}
  Ref(const Ref& o) : v(o.v ? g_variant_ref(o.v) : nullptr) {}
  // The argument is a copy that already holds its own reference, so the old value is released only
  // after the new one is in place, even on self-assignment.
  Ref& operator=(Ref o) {
    std::swap(v, o.v);
    return *this;
  }
  ~Ref() {
    if (v) g_variant_unref(v);
  }
  // Compares by content, so a value built again with the same contents counts as unchanged and
  // causes no signal. A null equals only another null.
  bool operator==(const Ref& o) const { return v && o.v ? g_variant_equal(v, o.v) : v == o.v; }
};

// A template image's pixels for the panel, ARGB32 in network byte order, at 1× and 2×;
// dimmed at half opacity.
GVariant* pixmapsOf(const Image* image, bool dimmed) {
  GVariantBuilder list;
  // The explicit type lets the list be closed while empty, which is the answer for a null image or
  // one that renders to nothing.
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (image) {
    for (double scale : {1.0, 2.0}) {
      GdkPixbuf* pixbuf = pixbufOf(*image, panelAppearance(), scale);
      if (!pixbuf) continue;
      const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
      const int stride = gdk_pixbuf_get_rowstride(pixbuf);
      const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
      std::vector<guchar> argb;
      argb.reserve(static_cast<std::size_t>(w * h * 4));
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          // Rows may be padded, so the row offset comes from the stride and not from the width:
          // with a stride of 88, the pixel at x 3, y 2 starts at byte 2 * 88 + 3 * 4 = 188.
          const guchar* p = pixels + y * stride + x * 4;
          // The pixbuf holds red, green, blue, alpha and the bus wants alpha first. A pixel 10,
          // 20, 30, 255 goes out as 255, 10, 20, 30, or dimmed as 127, 10, 20, 30. Pixbuf colours
          // are not premultiplied, so halving the alpha alone is enough.
          argb.push_back(static_cast<guchar>(dimmed ? p[3] / 2 : p[3]));
          argb.push_back(p[0]);
          argb.push_back(p[1]);
          argb.push_back(p[2]);
        }
      g_object_unref(pixbuf);
      // The array constructor copies the bytes, so the vector can go at the end of the round.
      g_variant_builder_add(&list, "(ii@ay)", w, h,
                            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
    }
  }
  return g_variant_builder_end(&list);
}

// dbusmenu labels take "_" as the mnemonic mark.
std::string menuLabel(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// GDBus and the watcher callbacks hold a raw pointer to this object, so it must stay at one
// address until the destructor has detached them. Nothing is locked: create, sync and destroy it
// on the thread whose main context delivers those callbacks.
class BusItem : public StatusNotifierItem {
 public:
  // Takes over the caller's reference to the connection. Both objects are exported, the name
  // requested and a first look taken before the watcher is watched, so a panel that hears of the
  // item finds something to read.
  BusItem(std::weak_ptr<StatusItem> item, std::function<void(bool)> registered, GDBusConnection* connection)
      : item_(std::move(item)), onRegistered_(std::move(registered)), connection_(connection) {
    static int counter = 0;
    // The counter keeps several items in one process apart: the second one in process 4242 ends in
    // "-4242-2".
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    GError* error = nullptr;
    info_ = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (error) g_error_free(error);
    // Both objects share these handlers. Method names do not repeat across the two interfaces, so
    // method() goes by name alone, while Status and IconThemePath exist in both, so property()
    // needs the interface too. There is no setter because the properties are all read-only.
    static const GDBusInterfaceVTable vtable = {&BusItem::onMethod, &BusItem::onProperty, nullptr, {}};
    itemObject_ = g_dbus_connection_register_object(connection_, kItemPath, info_->interfaces[0], &vtable,
                                                    this, nullptr, nullptr);
    menuObject_ = g_dbus_connection_register_object(connection_, kMenuPath, info_->interfaces[1], &vtable,
                                                    this, nullptr, nullptr);
    // A blocking call that can hold up the constructor for up to 5 seconds. It comes before the
    // watch because the watcher is later given this name.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name_.c_str(), 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    snapshot();
    // The callbacks report the present state first and then each change, so a panel that starts or
    // restarts later is handled by the same path as one already running.
    watch_ =
        g_bus_watch_name_on_connection(connection_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       &BusItem::watcherAppeared, &BusItem::watcherVanished, this, nullptr);
  }
  // Watcher callbacks are stopped first, then a registration still in flight is cancelled; its
  // reply callback still runs later, but returns without touching this object. The registration
  // callback is not told that the item is going.
  ~BusItem() override {
    if (watch_) g_bus_unwatch_name(watch_);
    if (cancel_) {
      g_cancellable_cancel(cancel_);
      g_object_unref(cancel_);
    }
    g_dbus_connection_unregister_object(connection_, itemObject_);
    g_dbus_connection_unregister_object(connection_, menuObject_);
    // Leaving the bus also gives up the name, which is how the watcher learns that the item is
    // gone.
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_dbus_node_info_unref(info_);
  }

  bool isRegistered() const override { return registered_; }
  std::string busName() const override { return name_; }

  void sync() override {
    auto item = item_.lock();
    // No panel is reading: nothing to tell. The next panel reads everything afresh.
    if (!item || !registered_) return;
    // Most changes the model reports change nothing (the health check sets the same state
    // every 2 s); those cost one comparison of plain text.
    const StatusBarButton* b = item->button().get();
    // Fields are joined with a separator character so that text moving from one to the next still
    // shows as a change: "ab" and "c" must not read like "a" and "bc". The image counts by its
    // address, so a different image object is what marks a new icon.
    std::string look = item->menu ? menuSignature(*item->menu) : std::string();
    if (b)
      look += '\x1d' + b->title + '\x1d' + b->toolTip + (b->appearsDisabled ? 'd' : 'n') +
              std::to_string(reinterpret_cast<std::uintptr_t>(b->image.get()));
    // A switch between light and dark changes the icon's pixels but not this text, so the
    // appearance of the last rendering is compared too.
    if (look == lastLook_ && panelAppearance() == iconAppearance_) return;
    lastLook_ = look;
    // The button.
    const Shown before = shown_;
    // Stored before the signals go out, while the copy in before keeps the old values alive for
    // the comparisons.
    shown_ = button(*item);
    if (!(before.title == shown_.title)) {
      emit(kItemPath, "org.kde.StatusNotifierItem", "NewTitle", nullptr);
      emit(kItemPath, "org.kde.StatusNotifierItem", "XAyatanaNewLabel",
           g_variant_new("(ss)", shown_.labelText.c_str(), ""));
    }
    if (!(before.icon == shown_.icon)) emit(kItemPath, "org.kde.StatusNotifierItem", "NewIcon", nullptr);
    if (!(before.toolTip == shown_.toolTip))
      emit(kItemPath, "org.kde.StatusNotifierItem", "NewToolTip", nullptr);

    // The menu: a new layout when rows came or went, else the properties that changed.
    auto oldChildren = children_;
    auto oldProps = props_;
    snapshot();
    // Ids stay with their rows, so this differs when a row is added, removed or moved, but not
    // when its text changes. Children going from 1, 2 to 1, 2, 3 raise the revision, and the panel
    // is told to read again from the root, which makes single property updates needless.
    if (oldChildren != children_) {
      ++revision_;
      emit(kMenuPath, "com.canonical.dbusmenu", "LayoutUpdated", g_variant_new("(ui)", revision_, 0));
      return;
    }
    GVariantBuilder updated, removed;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    g_variant_builder_init(&removed, G_VARIANT_TYPE("a(ias)"));
    bool any = false;
    for (const auto& [id, now] : props_) {
      auto was = oldProps.find(id);
      if (was != oldProps.end() && was->second == now) continue;
      any = true;
      // The row's whole current set is sent, not just the values that differ.
      g_variant_builder_add(&updated, "(i@a{sv})", id, now.v);
      GVariantBuilder gone;
      g_variant_builder_init(&gone, G_VARIANT_TYPE("as"));
      bool anyGone = false;
      // Properties at their default are left out of a set, so going back to the default shows as a
      // missing key. A row that is enabled again loses "enabled", and unless the key is listed as
      // removed the panel would keep it greyed out.
      if (was != oldProps.end()) {
        GVariantIter iter;
        const char* key;
        GVariant* value;
        g_variant_iter_init(&iter, was->second.v);
        // The key is borrowed from the old set, but the value comes with a reference that has to
        // be released each round.
        while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
          GVariant* still = g_variant_lookup_value(now.v, key, nullptr);
          if (still)
            g_variant_unref(still);
          else {
            g_variant_builder_add(&gone, "s", key);
            anyGone = true;
          }
          g_variant_unref(value);
        }
      }
      // Adding a builder to another ends and empties it; one that is not used has to be cleared by
      // hand or its memory leaks. The same holds for the two outer builders below.
      if (anyGone)
        g_variant_builder_add(&removed, "(ias)", id, &gone);
      else
        g_variant_builder_clear(&gone);
    }
    if (any)
      emit(kMenuPath, "com.canonical.dbusmenu", "ItemsPropertiesUpdated",
           g_variant_new("(a(ia{sv})a(ias))", &updated, &removed));
    else {
      g_variant_builder_clear(&updated);
      g_variant_builder_clear(&removed);
    }
  }

 private:
  // One look at the button. The variants are kept ready for property reads and for comparing with
  // the next look; the plain strings feed the label signal and the tooltip.
  struct Shown {
    Ref title, label, icon, toolTip;
    std::string labelText;
    std::string titleText;
  };

  // Rendering is the costly part of a look at the model; an image is rendered once per look.
  Ref iconOf(const std::shared_ptr<Image>& image, bool dimmed) const {
    const Appearance appearance = panelAppearance();
    // The address alone is not proof of the same image, since a new one may be allocated where a
    // freed one was; the weak reference settles it. The first call always renders because the
    // cache is still null.
    if (iconCache_.v && image.get() == iconImage_ && image == iconImageRef_.lock() && dimmed == iconDimmed_ &&
        appearance == iconAppearance_)
      return iconCache_;
    iconImage_ = image.get();
    iconImageRef_ = image;
    iconDimmed_ = dimmed;
    iconAppearance_ = appearance;
    iconCache_ = Ref(pixmapsOf(image.get(), dimmed));
    return iconCache_;
  }
  // The image must not be null. A result that could not be rendered or encoded is cached as a null
  // Ref too, so it is not tried again while the image lives.
  Ref pngOf(const std::shared_ptr<Image>& image) {
    auto cached = pngs_.find(image.get());
    // The weak reference rejects an entry left by a freed image whose address is now in use again.
    if (cached != pngs_.end() && cached->second.first.lock() == image) return cached->second.second;
    Ref png;
    if (GdkPixbuf* pixbuf = pixbufOf(*image, panelAppearance())) {
      gchar* bytes = nullptr;
      gsize size = 0;
      if (gdk_pixbuf_save_to_buffer(pixbuf, &bytes, &size, "png", nullptr, nullptr)) {
        png = Ref(g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes, size, 1));
        g_free(bytes);
      }
      g_object_unref(pixbuf);
    }
    pngs_[image.get()] = {image, png};
    return png;
  }

  Shown button(const StatusItem& item) const {
    Shown s;
    const StatusBarButton* b = item.button().get();
    std::string suffix = b ? b->title : "";
    std::string trimmed = suffix;
    while (!trimmed.empty() && trimmed.front() == ' ') trimmed.erase(trimmed.begin());
    // With an image, the text gets the fixed name in front and exactly one added space if it does
    // not bring its own: "3 new" and " 3 new" both end up as the name, a space and "3 new". With
    // no text the name stands alone; without an image the text is used as it is. The label is the
    // text without leading spaces.
    s.titleText = b && b->image
                      ? "Tessaly" + (suffix.empty() ? "" : (suffix.front() == ' ' ? suffix : " " + suffix))
                      : suffix;
    s.labelText = trimmed;
    s.title = Ref(g_variant_new_string(s.titleText.c_str()));
    s.label = Ref(g_variant_new_string(trimmed.c_str()));
    s.icon = iconOf(b ? b->image : nullptr, b && b->appearsDisabled);
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE("a(iiay)"));
    // The tooltip carries the title as its heading, so a new title also makes the tooltip differ.
    // Its icon name and pixmaps stay empty.
    s.toolTip =
        Ref(g_variant_new("(sa(iiay)ss)", "", &none, s.titleText.c_str(), b ? b->toolTip.c_str() : ""));
    return s;
  }

  // Gives a row the same number for as long as it lives, which is what lets sync() tell a changed
  // row from a new one. Numbers start at 1, as 0 is the root, and are not reused: a late click on
  // a row that is gone finds an expired entry and not some other row.
  int idOf(const std::shared_ptr<MenuItem>& row) {
    auto it = ids_.find(row.get());
    // An expired entry means this address now belongs to a different row, which must get a number
    // of its own.
    if (it != ids_.end() && !it->second.first.expired()) return it->second.second;
    int id = ++lastId_;
    ids_[row.get()] = {row, id};
    rows_[id] = row;
    return id;
  }

  // Returns a floating variant for the caller to own. Values at the protocol's default are left
  // out, so an ordinary enabled and visible row has little more than its label.
  GVariant* propertiesOf(const MenuItem& row) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    if (row.isSeparator) {
      g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
    } else {
      g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(menuLabel(rowText(row)).c_str()));
      if (!rowEnabled(row)) g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(FALSE));
      // A switch shows its check box off as well as on; any other row only its mark when on.
      if (row.isToggle || row.state == ControlState::on) {
        g_variant_builder_add(&b, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
        g_variant_builder_add(&b, "{sv}", "toggle-state",
                              g_variant_new_int32(row.state == ControlState::on ? 1 : 0));
      }
      if (!row.keyEquivalent.empty()) {
        // The protocol takes a list of key combinations, each a list of key names, so "q" goes out
        // as one combination of "Control" and "q".
        const char* keys[] = {"Control", row.keyEquivalent.c_str(), nullptr};
        GVariant* combo = g_variant_new_strv(keys, -1);
        g_variant_builder_add(&b, "{sv}", "shortcut", g_variant_new_array(G_VARIANT_TYPE("as"), &combo, 1));
      }
      if (row.submenu) g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
      if (row.image)
        if (Ref png = pngOf(row.image); png.v) g_variant_builder_add(&b, "{sv}", "icon-data", png.v);
    }
    // Applies to separators as well. A hidden row stays in the tree, so hiding or showing one is a
    // property change and not a new layout.
    if (row.hidden) g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(FALSE));
    return g_variant_builder_end(&b);
  }

  void snapshotMenu(int parent, const Menu& menu) {
    // This reference stays valid while the recursion below adds entries, because std::map does not
    // move its elements. A submenu without rows still gets an empty entry.
    std::vector<int>& kids = children_[parent];
    for (const auto& row : menu.items) {
      if (!row) continue;
      int id = idOf(row);
      kids.push_back(id);
      props_[id] = Ref(propertiesOf(*row));
      if (row->submenu) snapshotMenu(id, *row->submenu);
    }
  }
  // Rebuilds the tree and the properties from the model but leaves the id maps alone, so known
  // rows keep their numbers. When the status item is gone, or has no menu, a root without children
  // remains.
  void snapshot() {
    children_.clear();
    props_.clear();
    GVariantBuilder root;
    g_variant_builder_init(&root, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&root, "{sv}", "children-display", g_variant_new_string("submenu"));
    props_[0] = Ref(g_variant_builder_end(&root));
    // Creates the root's entry even without a menu; otherwise gaining an empty menu would look
    // like a change of layout.
    children_[0];
    auto item = item_.lock();
    if (item && item->menu) snapshotMenu(0, *item->menu);
  }

  // Only the names asked for, or all when none are.
  static GVariant* filtered(GVariant* props, const std::vector<std::string>& names) {
    if (names.empty()) return props;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    for (const auto& name : names)
      if (GVariant* v = g_variant_lookup_value(props, name.c_str(), nullptr)) {
        g_variant_builder_add(&b, "{sv}", name.c_str(), v);
        g_variant_unref(v);
      }
    return g_variant_builder_end(&b);
  }
  // Depth counts the levels below this row: 1 gives the direct children without theirs, 0 none. A
  // negative depth such as -1 only moves further from 0, so the whole subtree follows.
  GVariant* layout(int id, int depth, const std::vector<std::string>& names) {
    GVariantBuilder kids;
    g_variant_builder_init(&kids, G_VARIANT_TYPE("av"));
    // Read without adding entries: the next change is told as new properties, not as a new
    // layout, only while the rows' tree is what the last look left.
    if (auto rows = children_.find(id); depth != 0 && rows != children_.end())
      for (int child : rows->second) g_variant_builder_add(&kids, "v", layout(child, depth - 1, names));
    // The id must already be in the last snapshot, as a missing one would yield a null set;
    // GetLayout checks the parent, and children come from the same look.
    return g_variant_new("(i@a{sv}av)", id, filtered(props_[id].v, names), &kids);
  }

  // Copies the strings, so the array can be released right after the call.
  static std::vector<std::string> strings(GVariant* array) {
    std::vector<std::string> out;
    GVariantIter iter;
    const char* s;
    g_variant_iter_init(&iter, array);
    while (g_variant_iter_next(&iter, "&s", &s)) out.push_back(s);
    return out;
  }

  void event(int id, const std::string& kind) {
    auto item = item_.lock();
    if (!item) return;
    // The flag makes one opening count once: a panel that has already announced it through
    // AboutToShow does not trigger the refresh again, until "closed" resets the flag.
    if (id == 0 && kind == "opened") {
      if (!openCounted_) item->menuOpening();
      openCounted_ = true;
      return;
    }
    if (id == 0 && kind == "closed") {
      openCounted_ = false;
      return;
    }
    if (kind != "clicked") return;
    auto row = rows_.find(id);
    if (row == rows_.end()) return;
    // The locked pointer keeps the row alive through its action, even if the action replaces the
    // menu. A row with a submenu only opens it and has no action of its own here.
    if (auto chosen = row->second.lock(); chosen && !chosen->submenu) chosen->performAction();
  }

  // A reply uses up the invocation, so each path answers exactly once, and the error paths return
  // at once.
  void method(const std::string& name, GVariant* params, GDBusMethodInvocation* call) {
    auto item = item_.lock();
    if (name == "GetLayout") {
      gint32 parent, depth;
      GVariant* names;
      g_variant_get(params, "(ii@as)", &parent, &depth, &names);
      auto wanted = strings(names);
      g_variant_unref(names);
      // Looks at the model again so that the answer is current, even for a panel that missed a
      // signal.
      snapshot();
      if (!props_.count(parent)) {
        g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no item %d",
                                              parent);
        return;
      }
      g_dbus_method_invocation_return_value(
          call, g_variant_new("(u@(ia{sv}av))", revision_, layout(parent, depth, wanted)));
    } else if (name == "GetGroupProperties") {
      GVariant *idList, *names;
      g_variant_get(params, "(@ai@as)", &idList, &names);
      auto wanted = strings(names);
      snapshot();
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      gsize count = 0;
      const gint32* ids =
          static_cast<const gint32*>(g_variant_get_fixed_array(idList, &count, sizeof(gint32)));
      // An empty id list asks for every row, the root included. Ids that are not known are left
      // out of the answer and raise no error.
      if (count == 0)
        for (const auto& [id, props] : props_)
          g_variant_builder_add(&b, "(i@a{sv})", id, filtered(props.v, wanted));
      for (gsize i = 0; i < count; ++i)
        if (props_.count(ids[i]))
          g_variant_builder_add(&b, "(i@a{sv})", ids[i], filtered(props_[ids[i]].v, wanted));
      // The ids point into this variant's own memory, so it can be released only after the loops.
      g_variant_unref(idList);
      g_variant_unref(names);
      g_dbus_method_invocation_return_value(call, g_variant_new("(a(ia{sv}))", &b));
    } else if (name == "GetProperty") {
      gint32 id;
      const char* key;
      g_variant_get(params, "(i&s)", &id, &key);
      // Answers from the last look without taking a new one. The lookup returns a reference of its
      // own, released after the reply.
      GVariant* v = props_.count(id) ? g_variant_lookup_value(props_[id].v, key, nullptr) : nullptr;
      if (!v) {
        g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "no such property");
        return;
      }
      g_dbus_method_invocation_return_value(call, g_variant_new("(v)", v));
      g_variant_unref(v);
    } else if (name == "Event") {
      gint32 id;
      const char* kind;
      GVariant* data;
      guint32 time;
      g_variant_get(params, "(i&svu)", &id, &kind, &data, &time);
      // Copied because the text points into the call's parameters, which may be freed once the
      // reply is sent. Replying before acting keeps the panel from waiting for whatever the click
      // starts.
      std::string k = kind;
      g_variant_unref(data);
      g_dbus_method_invocation_return_value(call, nullptr);
      event(id, k);
    } else if (name == "EventGroup") {
      GVariantIter* iter;
      g_variant_get(params, "(a(isvu))", &iter);
      std::vector<std::pair<int, std::string>> events;
      gint32 id;
      const char* kind;
      GVariant* data;
      guint32 time;
      while (g_variant_iter_next(iter, "(i&svu)", &id, &kind, &data, &time)) {
        // The pair stores a copy of the text, as the events are handled only after the reply has
        // gone.
        events.emplace_back(id, kind);
        g_variant_unref(data);
      }
      g_variant_iter_free(iter);
      // The list of failed ids is always empty; events for unknown rows are ignored without a
      // word.
      g_dbus_method_invocation_return_value(
          call, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
      for (const auto& [i, k] : events) event(i, k);
    } else if (name == "AboutToShow") {
      gint32 id;
      g_variant_get(params, "(i)", &id);
      // Opening the top menu is what refreshes its check marks; the changes follow as signals.
      if (id == 0 && item) {
        item->menuOpening();
        // Set so that an "opened" event for the same opening does not refresh a second time.
        openCounted_ = true;
      }
      g_dbus_method_invocation_return_value(call, g_variant_new("(b)", FALSE));
    } else if (name == "AboutToShowGroup") {
      GVariant* ids;
      g_variant_get(params, "(@ai)", &ids);
      gsize count = 0;
      const gint32* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
      bool top = false;
      // Only the root counts, however many ids are asked about; submenus need no refresh of their
      // own.
      for (gsize i = 0; i < count; ++i) top = top || list[i] == 0;
      g_variant_unref(ids);
      if (top && item) {
        item->menuOpening();
        openCounted_ = true;
      }
      GVariant* none = g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
      GVariant* none2 = g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
      g_dbus_method_invocation_return_value(call, g_variant_new("(@ai@ai)", none, none2));
    } else {
      // Activate, SecondaryActivate, ContextMenu, Scroll: the item is its menu, which the panel
      // opens itself.
      g_dbus_method_invocation_return_value(call, nullptr);
    }
  }

  // The caller takes over the result, so values kept in shown_ are handed out with an extra
  // reference and the others are newly made. Null means an unknown menu property.
  GVariant* property(const std::string& interface, const std::string& name) {
    if (interface == "com.canonical.dbusmenu") {
      if (name == "Version") return g_variant_new_uint32(3);
      if (name == "TextDirection") return g_variant_new_string("ltr");
      if (name == "Status") return g_variant_new_string("normal");
      if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
      return nullptr;
    }
    // Each read takes a fresh look at the button, with the icon cache keeping that cheap. Once the
    // status item is gone, the last look is what gets served.
    if (auto item = item_.lock()) shown_ = button(*item);
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string("tessaly");
    if (name == "Title") return g_variant_ref(shown_.title.v);
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return g_variant_ref(shown_.icon.v);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmapsOf(nullptr, false);
    if (name == "ToolTip") return g_variant_ref(shown_.toolTip.v);
    // Tells the panel that a primary click should open the menu instead of calling Activate.
    if (name == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    if (name == "XAyatanaLabel") return g_variant_ref(shown_.label.v);
    return g_variant_new_string("");  // the icon names and the guide: none
  }

  // Without a destination the signal reaches every listener. Floating parameters are taken over by
  // the call, and signals without arguments pass null.
  void emit(const char* path, const char* interface, const char* signal, GVariant* params) {
    g_dbus_connection_emit_signal(connection_, nullptr, path, interface, signal, params, nullptr);
  }

  void setRegistered(bool on) {
    // Only real changes are passed on, so the owner hears nothing when the first attempt fails or
    // no watcher was there to begin with.
    if (registered_ == on) return;
    registered_ = on;
    if (on) {
      // What changed while no panel was reading is told as a new layout.
      if (auto item = item_.lock()) shown_ = button(*item);
      snapshot();
      ++revision_;
      emit(kMenuPath, "com.canonical.dbusmenu", "LayoutUpdated", g_variant_new("(ui)", revision_, 0));
    }
    // Comes last, so the owner is called when the state and the announced layout are already up to
    // date.
    if (onRegistered_) onRegistered_(on);
  }

  static void onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* params, GDBusMethodInvocation* call, gpointer self) {
    static_cast<BusItem*>(self)->method(method, params, call);
  }
  static GVariant* onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                              const gchar* name, GError** error, gpointer self) {
    GVariant* v = static_cast<BusItem*>(self)->property(interface, name);
    // GDBus requires an error to be set whenever a getter returns null.
    if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return v;
  }
  static void watcherAppeared(GDBusConnection* connection, const gchar*, const gchar* owner, gpointer data) {
    auto* self = static_cast<BusItem*>(data);
    // A request to an earlier watcher is dropped, so its late answer cannot be taken for the new
    // watcher's.
    if (self->cancel_) {
      g_cancellable_cancel(self->cancel_);
      g_object_unref(self->cancel_);
    }
    self->cancel_ = g_cancellable_new();
    // Addressed to the owner that just appeared and not to the well-known name, so the answer
    // comes from that very watcher. The call does not block; the outcome arrives in
    // registeredReply().
    g_dbus_connection_call(connection, owner, "/StatusNotifierWatcher", kWatcher,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", self->name_.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 10000, self->cancel_, &BusItem::registeredReply, self);
  }
  static void registeredReply(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // This test has to come before data is used: after a cancel by the destructor the pointer no
    // longer leads to a live object.
    if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);
      return;  // the item is gone, or a newer watcher is being asked
    }
    // Any other failure, such as the 10 second timeout, leaves the item unregistered until a
    // watcher appears again.
    static_cast<BusItem*>(data)->setRegistered(reply != nullptr);
    if (reply) g_variant_unref(reply);
    if (error) g_error_free(error);
  }
  // Also called at the start when there is no watcher on the bus, where it changes nothing.
  static void watcherVanished(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<BusItem*>(data)->setRegistered(false);
  }

  // Weak, so that the export does not keep the status item alive; each use locks it and copes with
  // null.
  std::weak_ptr<StatusItem> item_;
  std::function<void(bool)> onRegistered_;
  GDBusConnection* connection_;
  GDBusNodeInfo* info_ = nullptr;
  guint itemObject_ = 0, menuObject_ = 0, watch_ = 0;
  GCancellable* cancel_ = nullptr;
  std::string name_;
  bool registered_ = false;
  bool openCounted_ = false;
  // Goes up with each LayoutUpdated signal and is returned with each layout, so a panel can tell
  // which layout it holds.
  guint32 revision_ = 1;
  int lastId_ = 0;
  // From a row's address to its number, with a weak reference to detect a reused address; rows_ is
  // the way back, used for clicks.
  std::map<const MenuItem*, std::pair<std::weak_ptr<MenuItem>, int>> ids_;
  std::map<int, std::weak_ptr<MenuItem>> rows_;
  std::map<int, std::vector<int>> children_;
  std::map<int, Ref> props_;
  Shown shown_;
  std::string lastLook_;
  // The icon cache is mutable because button() is const but fills it. iconAppearance_ also serves
  // sync() as the appearance last drawn.
  mutable Ref iconCache_;
  mutable const Image* iconImage_ = nullptr;
  mutable std::weak_ptr<Image> iconImageRef_;
  mutable bool iconDimmed_ = false;
  mutable Appearance iconAppearance_ = Appearance::aqua;
  std::map<const Image*, std::pair<std::weak_ptr<Image>, Ref>> pngs_;
};

}  // namespace

// Connects synchronously and returns null if there is no bus address or the connection fails.
// Otherwise registration comes later through the callback, once the main loop runs.
std::unique_ptr<StatusNotifierItem> StatusNotifierItem::make(std::weak_ptr<StatusItem> item,
                                                             std::function<void(bool)> registered) {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return nullptr;
  // A connection of the item's own: its object paths are fixed by the protocol, and a second
  // item in the process must not collide with the first.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (!connection) return nullptr;
  // Losing the bus must not end the process, which is what GDBus does when this is on.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return std::make_unique<BusItem>(std::move(item), std::move(registered), connection);
}

}  // namespace platform::appkit
