#include <QStandardItemModel>
#include <QTest>
#include <gtest/gtest.h>

#include "app/core/CoreSettings.hpp"
#include "app/drivers/videohub/VideohubDirectory.hpp"
#include "tests/gui/GuiTestSupport.hpp"
#include "tests/support/ScriptedServiceDiscovery.hpp"

namespace zirido {
namespace {

using nlohmann::json;
using test::GuiHarness;
using test::ScriptedDriver;
using test::waitFor;

void connectedRouter(ScriptedDriver& d, int inputs, int outputs) {
  d.setSize(inputs, outputs);
  d.setRouterConnected(true);
}

// Opens the settings window and waits until it shows what the controller set up.
void openPreferences(GuiHarness& h) {
  h.desktop().mainWindow().preferencesAction()->trigger();
  ASSERT_TRUE(waitFor([&] { return h.desktop().preferenceWindow().isVisible(); }));
  h.settle();
}

TEST(PreferenceWindowView, ListsAndControlsShowTheControllersChoices) {
  std::vector<ServerListEntry> servers{{"Studio A", true}, {"Studio B", false}};
  GuiHarness h(json{{"Connection Method", 0}, {"Serial Port Name", "ttyUSB1"}, {"TCP Server Name", "Studio B"},
                    {"Serial Address", 3}, {"HTTPPortNumber", 8080}, {"NetServiceName", "Rack 4"}},
               {.serialPorts = [] { return std::vector<std::string>{"ttyUSB0", "Bluetooth-Modem", "ttyUSB1"}; },
                .servers = [&] { return servers; }});
  std::ofstream(h.plugins() / "Sony 12x2.so") << "x";
  h.desktop().start();
  openPreferences(h);
  auto& w = h.desktop().preferenceWindow();

  auto* ports = w.popUp(PreferencePopUp::SerialPort);
  ASSERT_EQ(2, ports->count());
  EXPECT_EQ("ttyUSB0", ports->itemText(0));
  EXPECT_EQ("ttyUSB1", ports->currentText());
  EXPECT_EQ("Sony 12x2", w.popUp(PreferencePopUp::MatrixType)->itemText(0));

  auto* serverList = w.popUp(PreferencePopUp::TcpServer);
  ASSERT_EQ(4, serverList->count());
  EXPECT_EQ("None", serverList->itemText(0));
  auto* items = qobject_cast<QStandardItemModel*>(serverList->model());
  ASSERT_NE(nullptr, items);
  EXPECT_TRUE(serverList->itemData(1, Qt::AccessibleDescriptionRole).toString() == "separator");
  EXPECT_TRUE(items->item(2)->isEnabled());
  EXPECT_FALSE(items->item(3)->isEnabled());
  EXPECT_EQ(3, serverList->currentIndex());

  EXPECT_TRUE(w.methodButton(MethodButton::Serial)->isChecked());
  EXPECT_TRUE(w.control(PreferenceControl::SerialPortList)->isEnabled());
  EXPECT_TRUE(w.control(PreferenceControl::SerialAddressField)->isEnabled());
  EXPECT_FALSE(w.control(PreferenceControl::TcpServerList)->isEnabled());
  EXPECT_FALSE(w.control(PreferenceControl::StaticIPConnectButton)->isEnabled());
  EXPECT_EQ("3", w.field(PreferenceField::SerialAddress)->text());
  EXPECT_EQ("8080", w.field(PreferenceField::Port)->text());
  EXPECT_EQ("Rack 4", w.field(PreferenceField::ServiceName)->text());
}

TEST(PreferenceWindowView, ChoosingAMethodWritesTheSettingAndReopensTheRouter) {
  GuiHarness h(json{{"Connection Method", 0}, {"Videohub Static IP Address", "127.0.0.1:9990"}});
  h.prepare = [](ScriptedDriver& d) { connectedRouter(d, 4, 4); };
  h.desktop().start();
  openPreferences(h);
  auto& w = h.desktop().preferenceWindow();
  w.tabs()->setCurrentIndex(0);

  // On the button's mark: a radio button answers clicks on its mark and title only.
  auto* button = w.methodButton(MethodButton::VideohubStaticIP);
  QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, QPoint(6, button->height() / 2));
  ASSERT_TRUE(waitFor([&] {
    bool opened = false;
    h.sync([&] { opened = h.created.size() == 1 && h.created[0]->opened == std::vector<std::string>{"ip:127.0.0.1:9990"}; });
    return opened;
  }));
  EXPECT_EQ(4, h.stored()["Connection Method"]);
  ASSERT_TRUE(waitFor([&] { return w.control(PreferenceControl::StaticIPConnectButton)->isEnabled(); }));
  EXPECT_FALSE(w.control(PreferenceControl::SerialPortList)->isEnabled());
  EXPECT_TRUE(w.methodButton(MethodButton::VideohubStaticIP)->isChecked());
  EXPECT_FALSE(w.methodButton(MethodButton::Serial)->isChecked());

  // The connect button re-opens the router at the address.
  QTest::mouseClick(w.connectButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] {
    bool reopened = false;
    h.sync([&] { reopened = h.created.size() == 2; });
    return reopened;
  }));
}

TEST(PreferenceWindowView, TypingInAFieldWritesItsSettingOnEnter) {
  GuiHarness h(json{{"Connection Method", 0}, {"Serial Address", 1}});
  h.desktop().start();
  openPreferences(h);
  auto* address = h.desktop().preferenceWindow().field(PreferenceField::SerialAddress);
  address->setFocus();
  address->selectAll();
  QTest::keyClicks(address, "17");
  QTest::keyClick(address, Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return h.stored()["Serial Address"] == 17; }));

  // Text that is no number is refused and the stored value comes back.
  address->selectAll();
  QTest::keyClicks(address, "x9");
  QTest::keyClick(address, Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return address->text() == "17"; }));
  EXPECT_EQ(17, h.stored()["Serial Address"]);
}

TEST(PreferenceWindowView, TheRefreshIntervalFieldWritesTheSettingAndEmptyMeansTheRoutersOwn) {
  GuiHarness h(json{{"Connection Method", 0}, {"Refresh Interval", 9}});
  h.desktop().start();
  openPreferences(h);
  auto* interval = h.desktop().preferenceWindow().field(PreferenceField::RefreshInterval);
  ASSERT_TRUE(waitFor([&] { return interval->text() == "9"; }));
  EXPECT_TRUE(interval->isEnabled());

  interval->setFocus();
  interval->selectAll();
  QTest::keyClicks(interval, "12");
  QTest::keyClick(interval, Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return h.stored()["Refresh Interval"] == 12; }));
  h.settle();  // the controller's echo of the stored value has reached the field

  // Emptied: the key goes, and the window shows the placeholder of the router type's own.
  interval->selectAll();
  QTest::keyClick(interval, Qt::Key_Backspace);
  QTest::keyClick(interval, Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return !h.stored().contains("Refresh Interval"); }));
  h.settle();
  EXPECT_EQ("", interval->text());
  EXPECT_FALSE(interval->placeholderText().isEmpty());
}

TEST(PreferenceWindowView, TheAccessTableLocksARowOfTheMainWindowAtOnce) {
  GuiHarness h(json{{"Connection Method", 1}, {"Output Accesses", std::vector<bool>(1024, true)}});
  h.prepare = [](ScriptedDriver& d) { connectedRouter(d, 8, 8); };
  h.desktop().start();
  auto& main = h.model();
  ASSERT_TRUE(waitFor([&] { return main.rowCount() == 8; }));
  openPreferences(h);
  auto* access = h.desktop().preferenceWindow().tableModel(PreferenceTable::Access);
  ASSERT_TRUE(waitFor([&] { return access->rowCount() == 8; }));
  EXPECT_EQ("5", access->index(4, 0).data().toString());
  EXPECT_EQ(Qt::Checked, access->index(4, 1).data(Qt::CheckStateRole).value<Qt::CheckState>());
  EXPECT_TRUE(access->flags(access->index(4, 1)) & Qt::ItemIsUserCheckable);

  ASSERT_TRUE(access->setData(access->index(4, 1), Qt::Unchecked, Qt::CheckStateRole));
  ASSERT_TRUE(waitFor([&] { return main.index(4, 2).data(Qt::DecorationRole).isValid(); }));
  EXPECT_TRUE(
      waitFor([&] { return access->index(4, 1).data(Qt::CheckStateRole).value<Qt::CheckState>() == Qt::Unchecked; }));
  EXPECT_FALSE(h.stored()["Output Accesses"][4].get<bool>());
  h.sync([&] { EXPECT_EQ(1u, h.created.size()); });  // no re-open
}

TEST(PreferenceWindowView, EditingALabelRenamesItInTheMainWindow) {
  GuiHarness h(json{{"Connection Method", 1}});
  h.prepare = [](ScriptedDriver& d) { connectedRouter(d, 4, 3); };
  h.desktop().start();
  auto& main = h.model();
  ASSERT_TRUE(waitFor([&] { return main.rowCount() == 3; }));
  openPreferences(h);
  auto& w = h.desktop().preferenceWindow();
  auto* outputs = w.tableModel(PreferenceTable::OutputLabels);
  auto* inputs = w.tableModel(PreferenceTable::InputLabels);
  ASSERT_TRUE(waitFor([&] { return outputs->rowCount() == 3 && inputs->rowCount() == 4; }));
  EXPECT_EQ("Output 2", outputs->index(1, 1).data().toString());

  ASSERT_TRUE(outputs->setData(outputs->index(1, 1), QStringLiteral("Stream"), Qt::EditRole));
  ASSERT_TRUE(inputs->setData(inputs->index(0, 1), QStringLiteral("Camera 1"), Qt::EditRole));
  ASSERT_TRUE(waitFor([&] { return main.index(1, 0).data().toString() == "Stream"; }));
  ASSERT_TRUE(waitFor([&] { return main.popUpEntries().value(0) == "Camera 1"; }));
  ASSERT_TRUE(waitFor([&] { return outputs->index(1, 1).data().toString() == "Stream"; }));
  EXPECT_EQ("Stream", h.stored()["Output Labels"][1]);
}

// The Videohub list shows the Videohubs that the discovery finds (a VideohubDirectory over a
// scripted network), follows it while open, and a choice from it makes method 2 the
// connection method with that name.
TEST(PreferenceWindowView, TheVideohubListShowsTheVideohubsFoundAndAChoiceOpensIt) {
  ScriptedServiceDiscovery network;
  std::shared_ptr<VideohubDirectory> directory;
  GuiHarness h(json{{"Connection Method", 0}},
               {.videohubs = [&] { return directory ? directory->names() : std::vector<std::string>{}; }});
  h.prepare = [](ScriptedDriver& d) { connectedRouter(d, 4, 4); };
  h.sync([&] {
    directory = std::make_shared<VideohubDirectory>(h.desktop().loop(), &network);
    directory->start();
    network.appear({"Studio B", "_videohub._tcp", "local"});
  });
  h.desktop().start();
  openPreferences(h);
  auto& w = h.desktop().preferenceWindow();
  auto* list = w.popUp(PreferencePopUp::Videohub);
  ASSERT_TRUE(waitFor([&] { return list->count() == 1; }));
  EXPECT_EQ("Studio B", list->itemText(0));
  EXPECT_EQ(-1, list->currentIndex()) << "nothing chosen yet";

  h.sync([&] { network.appear({"Studio A", "_blackmagic._tcp", "local"}); });
  ASSERT_TRUE(waitFor([&] { return list->count() == 2; }));
  EXPECT_EQ("Studio A", list->itemText(0));
  EXPECT_EQ("Studio B", list->itemText(1));

  // The keyboard, as a person: Down, Down chooses the second entry.
  w.tabs()->setCurrentIndex(0);
  list->setFocus();
  QTest::keyClick(list, Qt::Key_Down);
  QTest::keyClick(list, Qt::Key_Down);
  ASSERT_TRUE(waitFor([&] {
    bool opened = false;
    h.sync([&] { opened = !h.created.empty() && h.created.back()->opened == std::vector<std::string>{"Studio B"}; });
    return opened;
  }));
  EXPECT_EQ("Studio B", h.stored()["Videohub Name"]);
  EXPECT_EQ(2, h.stored()["Connection Method"]);
  ASSERT_TRUE(waitFor([&] { return !w.methodButton(MethodButton::Serial)->isChecked(); }));
  EXPECT_FALSE(w.control(PreferenceControl::SerialPortList)->isEnabled());
  EXPECT_EQ("Studio B", list->currentText());
  h.sync([&] { directory.reset(); });
}

}  // namespace
}  // namespace zirido
