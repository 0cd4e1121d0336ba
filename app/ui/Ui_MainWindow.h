#pragma once

class QFrame;
class QLabel;
class QListWidget;
class QMainWindow;
class QPushButton;
class QStackedWidget;
class QWidget;

// The main window's form: every widget with its fixed name, place and style, the way a form
// compiler lays out a designer file. The widgets belong to the window; this only points to them.
class Ui_MainWindow {
 public:
  QWidget* centralwidget = nullptr;
  QStackedWidget* pageStack = nullptr;
  QWidget* mainPage = nullptr;
  QLabel* shareDesktopLabel = nullptr;
  QLabel* accessComputerLabel = nullptr;
  QPushButton* settingsButton = nullptr;
  QLabel* shareDesktopDescLabel = nullptr;
  QStackedWidget* contactListStack = nullptr;
  QWidget* noContactsPage = nullptr;
  QLabel* accessComputerNoContactDescLabel = nullptr;
  QPushButton* addUserButton = nullptr;
  QWidget* contactsAvailablePage = nullptr;
  QListWidget* contactsList = nullptr;
  QPushButton* addUsersButton = nullptr;
  QLabel* accessComputerDescLabel = nullptr;
  QLabel* sharingLinkLabel = nullptr;
  QPushButton* copyShortLinkButton = nullptr;
  QPushButton* retryShortLinkButton = nullptr;
  QFrame* verticalDivder = nullptr;
  QPushButton* accessibilityPromptMacButton = nullptr;
  QWidget* connectingPage = nullptr;
  QLabel* connectingLabel = nullptr;
  QPushButton* settingsButton_2 = nullptr;
  QWidget* connectingToBGServicePage = nullptr;
  QLabel* connectingLabel_2 = nullptr;
  QWidget* cloudConnectionDisabledPage = nullptr;
  QLabel* cloudConnectionDisabledLabel = nullptr;
  QPushButton* settingsButton_3 = nullptr;

  // Builds the widgets on `window`, sets the texts, selects the main page and the user list, and
  // binds the window's on_<object>_<signal> slots.
  void setupUi(QMainWindow* window);
  void retranslateUi(QMainWindow* window);
};

namespace Ui {
class MainWindow : public Ui_MainWindow {};
}  // namespace Ui
