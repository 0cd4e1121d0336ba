/*
 * Shows a small frameless window that slides in from the right edge of the primary screen, with an
 * avatar, three texts and a row of buttons, and can play a sound and close itself after a timeout.
 * Show() clears the outcome flags, lays out the buttons and starts animation, timer and sound. The
 * button and timer slots record how the window was answered and then meet in CloseAndNotify(),
 * which closes it and emits onClosed(). Slots are bound by object name, so the names set here are
 * part of the wiring.
 */
#include "UserNotification.h"

#include <QApplication>
#include <QEasingCurve>
#include <QEvent>
#include <QFont>
#include <QIcon>
#include <QLabel>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QSound>

#include "AgentFont.h"
#include "Avatar.h"
#include "zarn/display/TopmostWindow.h"

// The pictures and the ring live in this static library: the linker keeps them only when asked.
static void InitNotificationResources() { Q_INIT_RESOURCE(notification); }

namespace {

constexpr char kCloseIcon[] = ":/res/closex.png";
constexpr char kCloseHoverIcon[] = ":/res/closex-hover.png";
// The selectors with "#" match object names, so they depend on the names given in setupUi().
constexpr char kStyleSheet[] =
    "QWidget#centralwidget { background-color: #39424b; }\n"
    "QLabel { color: white; }\n"
    "QPushButton { background-color: #39424b; color: white; border: none; border-radius: 5px; }\n"
    "QPushButton#closeButton { background-color: #39424b; color: white; border: none; }\n";

// Starts from the widget's own font and changes only the size, plus the weight unless it is
// negative. On Qt's 0 to 99 scale 50 is normal and 75 is bold.
QFont PointFont(QWidget* widget, int points, int weight = -1) {
  QFont font = widget->font();
  font.setPointSize(points);
  if (weight >= 0) font.setWeight(weight);
  return font;
}

QLabel* MakeLabel(QWidget* parent, const char* name, QRect geometry) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setGeometry(geometry);
  // Markup in a text is shown as typed instead of being rendered.
  label->setTextFormat(Qt::PlainText);
  return label;
}

QPushButton* MakeButton(QWidget* parent, const char* name, QRect geometry) {
  auto* button = new QPushButton(parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setGeometry(geometry);
  button->setFont(PointFont(button, 10));
  button->setFlat(false);
  // Only a click by the person at this screen answers: no key press can.
  button->setFocusPolicy(Qt::NoFocus);
  button->setAutoDefault(false);
  button->setDefault(false);
  return button;
}

}  // namespace

void Ui_UserNotification::setupUi(QMainWindow* window) {
  if (window->objectName().isEmpty())
    window->setObjectName(QString::fromLatin1("UserNotification"));
  window->resize(391, 162);
  window->setAutoFillBackground(false);
  centralwidget = new QWidget(window);
  centralwidget->setObjectName(QString::fromLatin1("centralwidget"));

  titleLabel = MakeLabel(centralwidget, "titleLabel", {120, 10, 261, 21});
  titleLabel->setFont(PointFont(titleLabel, 12, 50));
  subtitleLabel = MakeLabel(centralwidget, "subtitleLabel", {120, 30, 261, 21});
  subtitleLabel->setFont(PointFont(subtitleLabel, 10, 75));
  infoLabel = MakeLabel(centralwidget, "infoLabel", {120, 60, 261, 41});
  infoLabel->setFont(PointFont(infoLabel, 10));
  infoLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  actionButton = MakeButton(centralwidget, "actionButton", {10, 120, 181, 31});
  // At this spot, x 135 to 255, the button overlaps both neighbours (10 to 190 and 200 to 380).
  // The constructor hides it, and Show() spreads the row if it has been made visible since.
  thirdButton = MakeButton(centralwidget, "thirdButton", {135, 120, 121, 31});
  cancelButton = MakeButton(centralwidget, "cancelButton", {200, 120, 181, 31});
  closeButton = MakeButton(centralwidget, "closeButton", {370, 10, 16, 16});
  closeButton->setIcon(QIcon(QString::fromLatin1(kCloseIcon)));
  closeButton->setIconSize({10, 10});
  closeButton->setFlat(true);

  iconLabel = new QLabel(centralwidget);
  iconLabel->setObjectName(QString::fromLatin1("iconLabel"));
  iconLabel->setGeometry(10, 10, 101, 91);
  iconLabel->setScaledContents(true);

  window->setCentralWidget(centralwidget);
  UseAgentFont(window);
  retranslateUi(window);
  // Searches the window's children by name, so each child has to exist and be named by now.
  QMetaObject::connectSlotsByName(window);
}

// Overwrites the labels and button captions, so texts set by a caller are lost if this runs again
// later.
void Ui_UserNotification::retranslateUi(QMainWindow* window) {
  auto tr = [](const char* text) { return QApplication::translate("UserNotification", text); };
  window->setWindowTitle(tr("MainWindow"));
  titleLabel->setText(tr("Title"));
  subtitleLabel->setText(tr("Subtitle"));
  infoLabel->setText(tr("Info Text"));
  actionButton->setText(tr("ActionButton"));
  thirdButton->setText(tr("ThirdButton"));
  cancelButton->setText(tr("CancelButton"));
  closeButton->setText(QString());
  iconLabel->setText(QString());
}

// Swaps the icon as the pointer enters and leaves. Returning true keeps these two events from the
// button itself; others pass through.
bool ButtonHoverWatcher::eventFilter(QObject* watched, QEvent* event) {
  auto* button = qobject_cast<QPushButton*>(watched);
  if (!button) return false;
  if (event->type() == QEvent::Enter) {
    button->setIcon(QIcon(QString::fromLatin1(kCloseHoverIcon)));
    return true;
  }
  if (event->type() == QEvent::Leave) {
    button->setIcon(QIcon(QString::fromLatin1(kCloseIcon)));
    return true;
  }
  return false;
}

UserNotification::UserNotification() : QMainWindow(nullptr), ui_(new Ui_UserNotification) {
  // Registered before setupUi(), which takes the close icon from these resources.
  InitNotificationResources();
  // Named and parented so that the form's connection by name finds the timer of its slot
  // on_closeTimer_timeout() (and says nothing about a slot without a signal).
  closeTimer_.setObjectName(QStringLiteral("closeTimer"));
  // Having a parent as well as being a member is no double delete: members are destroyed before
  // the QObject base deletes its children, and a dying child leaves its parent's list.
  closeTimer_.setParent(this);
  ui_->setupUi(this);
  // Kept because the slide-in animates the window's size, so size() cannot be relied on for layout
  // later.
  fullSize_ = size();
  setStyleSheet(QString::fromLatin1(kStyleSheet));
  ui_->closeButton->installEventFilter(new ButtonHoverWatcher(this));
  ui_->thirdButton->hide();
  avatar_ = new Avatar(ui_->centralwidget);
  avatar_->setGeometry(ui_->iconLabel->geometry());
  // 101 - 10 gives 91, the height of the label whose place the avatar takes.
  avatar_->SetSize(ui_->iconLabel->width() - 10);
}

UserNotification::~UserNotification() {
  if (sound_) sound_->stop();
}

// An empty name means no sound. A new sound is only prepared here; Show() plays it.
void UserNotification::SetSound(const QString& name) {
  if (sound_) sound_->stop();
  sound_.reset();
  if (name.isEmpty()) return;
  sound_ = std::make_unique<QSound>(name);
  sound_->setLoops(kSoundLoops);
}

void UserNotification::Show() {
  // Calls close() directly and not CloseAndNotify(), so showing the window again does not emit
  // onClosed() for the previous showing.
  close();
  timedOut_ = dismissed_ = thirdButton_ = false;
  setWindowFlags(windowFlags() | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_ShowWithoutActivating);
  // isHidden() tells whether the button itself was hidden. isVisible() would be false here in
  // either case, because the window is closed at this point.
  if (!ui_->thirdButton->isHidden()) {
    // For the 391 wide form this is (391 - 30) / 3 = 120, which puts the buttons at x 10, 135 and
    // 260 with gaps of 5.
    const int width = (fullSize_.width() - 30) / 3;
    const QRect row = ui_->actionButton->geometry();
    ui_->actionButton->setGeometry(10, row.y(), width, row.height());
    ui_->thirdButton->setGeometry(width + 15, row.y(), width, row.height());
    ui_->cancelButton->setGeometry(2 * width + 20, row.y(), width, row.height());
  }
  // Started before show(), so the window first appears at the animation's starting place and not
  // at its old one.
  SlideIn();
  show();
  zarn::AddToolTopmostStyles(this);
  closeTimer_.stop();
  // With a timeout of 0 no timer runs and the window waits for a click or a call to Dismiss().
  if (closeTimeoutMs_ != 0) closeTimer_.start(closeTimeoutMs_);
  if (sound_) sound_->play();
}

void UserNotification::SlideIn() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  const QRect work = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
  // Without the button layout the window ends 5 pixels above the button row: 120 - 5 gives a
  // height of 115 instead of 162, which cuts the buttons off.
  const QSize target = threeButtonLayout_
                           ? fullSize_
                           : QSize(fullSize_.width(), ui_->cancelButton->geometry().top() - 5);
  const int y = anchorBottom_ ? work.bottom() - target.height() : work.top();

  auto* group = new QParallelAnimationGroup(this);
  auto* move = new QPropertyAnimation(this, "pos", group);
  // Position and width run with the same duration and easing, so the right edge stays put while
  // the window widens to the left. With a work area 1920 wide from 0, right() is 1919: x goes from
  // 1919 to 1528 as the width goes from 0 to 391.
  move->setStartValue(QPoint(work.right(), y));
  move->setEndValue(QPoint(work.right() - target.width(), y));
  auto* grow = new QPropertyAnimation(this, "size", group);
  grow->setStartValue(QSize(0, target.height()));
  grow->setEndValue(target);
  for (QPropertyAnimation* animation : {move, grow}) {
    animation->setDuration(kSlideInMs);
    animation->setEasingCurve(QEasingCurve::OutQuad);
    group->addAnimation(animation);
  }
  group->start(QAbstractAnimation::KeepWhenStopped);
}

void UserNotification::Dismiss() {
  dismissed_ = true;
  CloseAndNotify();
}

// The visibility check makes a second call harmless, so onClosed() goes out once per showing.
// Callers set their flag first, so that a listener can read the outcome inside the signal.
void UserNotification::CloseAndNotify() {
  if (!isVisible()) return;
  if (sound_) sound_->stop();
  close();
  Q_EMIT onClosed();
}

void UserNotification::on_cancelButton_clicked() {
  dismissed_ = true;
  CloseAndNotify();
}

// Sets no flag: a listener recognises this answer by all three being false.
void UserNotification::on_actionButton_clicked() { CloseAndNotify(); }

void UserNotification::on_thirdButton_clicked() {
  thirdButton_ = true;
  CloseAndNotify();
}

// Bound by name to the member timer, which is why the constructor names and parents it before
// setupUi().
void UserNotification::on_closeTimer_timeout() {
  timedOut_ = true;
  CloseAndNotify();
}

// Sets the same flag as the cancel button and Dismiss(), so a listener cannot tell these three
// apart.
void UserNotification::on_closeButton_clicked() {
  dismissed_ = true;
  CloseAndNotify();
}
