#pragma once

#include <QMainWindow>
#include <QObject>
#include <QSize>
#include <QString>
#include <QTimer>
#include <memory>

class Avatar;
class QEvent;
class QLabel;
class QPushButton;
class QSound;
class QWidget;

// The toast's form: every widget with its fixed name and place, the way a form compiler lays out
// a designer file. The widgets belong to the window; this only points to them.
class Ui_UserNotification {
 public:
  QWidget* centralwidget = nullptr;
  QLabel* titleLabel = nullptr;
  QLabel* subtitleLabel = nullptr;
  QLabel* infoLabel = nullptr;
  QPushButton* actionButton = nullptr;
  QPushButton* thirdButton = nullptr;
  QPushButton* cancelButton = nullptr;
  QPushButton* closeButton = nullptr;
  QLabel* iconLabel = nullptr;

  // Builds the widgets on `window`, sets the placeholder texts and binds the window's
  // on_<object>_<signal> slots.
  void setupUi(QMainWindow* window);
  void retranslateUi(QMainWindow* window);
};

// Gives the close button its hover picture: the button itself never sees the pointer enter or
// leave.
class ButtonHoverWatcher : public QObject {
  Q_OBJECT

 public:
  explicit ButtonHoverWatcher(QObject* parent) : QObject(parent) {}
  bool eventFilter(QObject* watched, QEvent* event) override;
};

// The agent's toast: a frameless, always-on-top window that slides in at the bottom right of the
// primary screen's work area without taking the keyboard focus, with a title, a subtitle, an info
// text, a round avatar or an icon, up to three answer buttons and a close button. It can ring in
// a loop and closes itself after a timeout. How it was closed is told by three flags, read by
// the owner when onClosed() fires. Main thread only.
class UserNotification : public QMainWindow {
  Q_OBJECT

 public:
  static constexpr int kSoundLoops = 10000;
  static constexpr int kSlideInMs = 300;

  UserNotification();
  ~UserNotification() override;

  Ui_UserNotification& Form() { return *ui_; }
  Avatar* GetAvatar() { return avatar_; }
  QTimer& CloseTimer() { return closeTimer_; }
  QSound* Sound() { return sound_.get(); }

  // 0: no automatic close.
  void SetCloseTimeout(int milliseconds) { closeTimeoutMs_ = milliseconds; }
  // Opens at the full size with the button row when set, else cut off above the buttons.
  void SetThreeButtonLayout(bool set) { threeButtonLayout_ = set; }
  // Rings `name` in a loop from the next Show until the toast closes; empty: silence.
  void SetSound(const QString& name);

  // Closes a toast on screen silently, clears the close flags, and slides it in again with its
  // timer and sound.
  void Show();
  // Withdrawn by the owner: the dismissed flag, and a close when on screen.
  void Dismiss();

  bool TimedOut() const { return timedOut_; }
  bool Dismissed() const { return dismissed_; }
  bool ThirdButtonClicked() const { return thirdButton_; }

 Q_SIGNALS:
  void onClosed();

 private Q_SLOTS:
  void on_cancelButton_clicked();
  void on_actionButton_clicked();
  void on_thirdButton_clicked();
  void on_closeTimer_timeout();
  void on_closeButton_clicked();

 private:
  void SlideIn();
  void CloseAndNotify();

  std::unique_ptr<Ui_UserNotification> ui_;
  QTimer closeTimer_;
  int closeTimeoutMs_ = 0;
  bool timedOut_ = false;
  bool dismissed_ = false;
  bool thirdButton_ = false;
  bool threeButtonLayout_ = false;
  std::unique_ptr<QSound> sound_;
  Avatar* avatar_ = nullptr;
  bool anchorBottom_ = true;
  QSize fullSize_;
};
