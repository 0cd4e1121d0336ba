/*
 * Checks the row's texts, its fit, its remove button and the sort order, on widgets that are never
 * shown. Tokens are built by hand, and labels are found by the object names that the row gives
 * them.
 */
#include "ContactListItem.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include "testing/TextsFit.h"

namespace {

zarn::TimeVal LocalTime(int year, int month, int day, int hour, int minute) {
  const QDateTime when(QDate(year, month, day), QTime(hour, minute), Qt::LocalTime);
  // The extra 250 ms gives the time a fraction of a second, which the expected texts show has no
  // effect.
  return zarn::TimeVal::FromMilliseconds(static_cast<uint64_t>(when.toMSecsSinceEpoch()) + 250);
}

ConnectToken Token(std::string first, std::string email, zarn::TimeVal last,
                   std::string team = {}) {
  // The last name is fixed, so a person called "ann" is shown as "ann Last".
  return ConnectToken(std::move(email), "", std::move(first), "Last", "", std::move(team), last);
}

QString Text(const ContactListItem& row, const char* label) {
  return row.findChild<QLabel*>(label)->text();
}

TEST(ContactListItemTest, LastConnectedShowsTheYearOnlyForAnotherYear) {
  // A fixed `now` keeps the cases independent of the day the test runs. Dec 25, 2026 lies after it
  // and still gets no year, because only the year numbers are compared.
  const QDateTime now(QDate(2026, 6, 1), QTime(12, 0), Qt::LocalTime);
  struct Case {
    zarn::TimeVal time;
    const char* text;
  };
  const Case cases[] = {
      {zarn::TimeVal(), "Last connected: Never"},
      {LocalTime(2026, 3, 5, 15, 7), "Last connected: 3:07pm Mar 5"},
      {LocalTime(2026, 12, 25, 0, 30), "Last connected: 12:30am Dec 25"},
      {LocalTime(2023, 3, 5, 9, 0), "Last connected: 9:00am Mar 5, 2023"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ContactListItem::LastConnectedText(c.time, now).toStdString(), c.text);
}

// The longest texts a row shows: a long name and address, a time of another year.
TEST(ContactListItemTest, TextsFitInARow) {
  ContactListItem row(
      Token("Maximilian", "max.oppenheimer@example.org", LocalTime(2023, 12, 25, 12, 30)), nullptr);
  // Makes sure that the row really holds the longer form with the year before its fit is measured.
  ASSERT_TRUE(row.findChild<QLabel*>("lastConnectedLabel")->text().endsWith("2023"));
  EXPECT_EQ(zarn::test::CutTexts(&row).join("\n").toStdString(), "");
}

TEST(ContactListItemTest, ATeamAccountShowsItsTeamAndNoTime) {
  ContactListItem person(Token("ann", "ann@example.org", zarn::TimeVal()), nullptr);
  EXPECT_EQ(person.size(), QSize(311, 70));
  EXPECT_EQ(Text(person, "nameLabel"), "ann Last");
  EXPECT_EQ(Text(person, "emailLabel"), "ann@example.org");
  EXPECT_EQ(Text(person, "lastConnectedLabel"), "Last connected: Never");
  EXPECT_TRUE(person.findChild<QPushButton*>("removeButton")->isHidden());

  // This token has a first name, an address and a time as well, so the checks show that the team
  // name overrides all three.
  ContactListItem team(Token("ann", "ann@example.org", LocalTime(2026, 1, 1, 1, 1), "Ops"),
                       nullptr);
  EXPECT_EQ(Text(team, "nameLabel"), "Ops");
  EXPECT_EQ(Text(team, "emailLabel"), "Shared team account");
  EXPECT_EQ(Text(team, "lastConnectedLabel"), "");

  int clicked = 0;
  QObject::connect(&person, &ContactListItem::OnDeleteClicked, [&] { ++clicked; });
  // Goes through the slot connected by name, so it fails if the button's object name and the
  // slot's name drift apart.
  person.findChild<QPushButton*>("removeButton")->click();
  EXPECT_EQ(clicked, 1);
}

TEST(ContactListItemTest, NewestConnectionFirstThenFirstNameByBytesNeverLast) {
  QListWidget list;
  const zarn::TimeVal t(1700000000, 5);
  for (const ConnectToken& token :
       {Token("Zed", "z@x", zarn::TimeVal()), Token("bob", "b@x", t), Token("Bob", "B@x", t),
        Token("amy", "a@x", zarn::TimeVal(1700000000, 6))}) {
    auto* item = new ContactListWidgetItem(&list);
    // The row has to be set before sorting: without it operator< falls back to the item's text,
    // which is empty here.
    list.setItemWidget(item, new ContactListItem(token, &list));
  }
  // Ascending is right for newest first, since operator< already treats the newer row as the
  // smaller one.
  list.sortItems(Qt::AscendingOrder);
  std::vector<std::string> order;
  for (int i = 0; i < list.count(); ++i)
    order.push_back(
        static_cast<ContactListItem*>(list.itemWidget(list.item(i)))->Token().firstname);
  EXPECT_EQ(order, (std::vector<std::string>{"amy", "Bob", "bob", "Zed"}));
}

}  // namespace
