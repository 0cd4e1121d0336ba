/*
 * Settles a window's layout, then walks all its visible descendants and compares the room each
 * text needs with the room its widget leaves for it. Labels, buttons and item views are each
 * measured in their own way; other widgets are ignored. A widget that sticks partly out of the
 * window is reported even if its text would fit its size. The result is one description per
 * failing widget, so an empty list means that no cut text was found.
 */
#include "testing/TextsFit.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextDocument>
#include <QWidget>

namespace zarn::test {
namespace {

QString Describe(const QWidget* widget, const QString& text, const QSize& needed,
                 const QSize& given) {
  // Rich text is reduced to what a reader sees, so that the report does not quote markup.
  QString plain = text;
  if (Qt::mightBeRichText(plain)) {
    QTextDocument document;
    document.setHtml(plain);
    plain = document.toPlainText();
  }
  // At most 60 characters are quoted, with line breaks folded into spaces, which keeps an entry on
  // one line.
  return QStringLiteral("%1 (%2) \"%3\": needs %4x%5, has %6x%7")
      .arg(widget->objectName(), QString::fromLatin1(widget->metaObject()->className()),
           plain.left(60).simplified())
      .arg(needed.width())
      .arg(needed.height())
      .arg(given.width())
      .arg(given.height());
}

// The label's text needs this much inside its contents rectangle.
QSize LabelNeeds(const QLabel* label) {
  const QRect contents = label->contentsRect();
  if (label->wordWrap()) {
    // The wrapped height at the width the label has.
    const int margins = label->height() - contents.height();
    // The needed width equals the given one, so a wrapped label can only fail by height. If 130
    // are needed at this width and frame and margins take 10, the text needs 120.
    return QSize(contents.width(), label->heightForWidth(label->width()) - margins);
  }
  // The size hint covers the whole widget, so what lies outside the contents rectangle is taken
  // off to compare like with like.
  const QSize hint = label->sizeHint();
  return QSize(hint.width() - (label->width() - contents.width()),
               hint.height() - (label->height() - contents.height()));
}

// The ampersand marks the shortcut letter and is not painted, so it must not add to the measured
// width: "&Save" is measured as "Save".
QString ButtonText(const QAbstractButton* button) {
  QString text = button->text();
  text.remove(QLatin1Char('&'));
  return text;
}

}  // namespace

QStringList CutTexts(QWidget* window) {
  // Delivers pending layout requests of all widgets first; otherwise nested layouts could still
  // have old geometry when measured.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  if (window->layout()) window->layout()->activate();
  QStringList cut;
  const QRect bounds = window->rect();
  for (QWidget* widget : window->findChildren<QWidget*>()) {
    // Visible as if the window were shown, so the window itself may stay hidden. Child windows
    // have a place of their own on the screen and are left out.
    if (!widget->isVisibleTo(window) || widget->isWindow()) continue;
    // Brought into the window's coordinates, since a nested widget's own position is relative to
    // its parent.
    const QRect placed(widget->mapTo(window, QPoint(0, 0)), widget->size());
    if (!placed.intersects(bounds)) continue;
    const bool clipped = !bounds.contains(placed);

    if (auto* label = qobject_cast<QLabel*>(widget)) {
      // A label that shows a picture, or nothing, has no text to cut.
      if (label->text().isEmpty()) continue;
      const QSize needed = LabelNeeds(label);
      const QSize given = label->contentsRect().size();
      if (clipped || needed.width() > given.width() || needed.height() > given.height())
        cut << Describe(label, label->text(), needed, given);
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
      const QString text = ButtonText(button);
      if (text.isEmpty()) continue;
      const QFontMetrics metrics(button->font());
      // Measured as a single line in the button's own font.
      QSize needed(metrics.horizontalAdvance(text), metrics.height());
      QSize given = button->size();
      QStyle* style = button->style();
      if (qobject_cast<QCheckBox*>(button) || qobject_cast<QRadioButton*>(button)) {
        const bool check = qobject_cast<QCheckBox*>(button);
        // The indicator and its gap share the width with the text: 120 wide with a 16 pixel
        // indicator and a gap of 6 leaves 98.
        given.rwidth() -= style->pixelMetric(check ? QStyle::PM_IndicatorWidth
                                                   : QStyle::PM_ExclusiveIndicatorWidth,
                                             nullptr, button) +
                          style->pixelMetric(check ? QStyle::PM_CheckBoxLabelSpacing
                                                   : QStyle::PM_RadioButtonLabelSpacing,
                                             nullptr, button);
      } else {
        // The room the style leaves for a push button's contents (within its frame), in width;
        // the text's lines in the button's height.
        QStyleOptionButton option;
        // The style computes the contents rectangle from this option, not from the button, so it
        // needs the button's rectangle, state and flatness. Buttons of other kinds take this path
        // too.
        option.initFrom(button);
        option.text = text;
        option.icon = button->icon();
        option.iconSize = button->iconSize();
        if (auto* push = qobject_cast<QPushButton*>(button); push && push->isFlat())
          option.features |= QStyleOptionButton::Flat;
        given.setWidth(
            style->subElementRect(QStyle::SE_PushButtonContents, &option, button).width());
        // The icon sits beside the text, so its width and 4 more pixels are not available to the
        // text.
        if (!button->icon().isNull()) given.rwidth() -= button->iconSize().width() + 4;
      }
      if (clipped || needed.width() > given.width() || needed.height() > given.height())
        cut << Describe(button, text, needed, given);
    } else if (auto* view = qobject_cast<QAbstractItemView*>(widget)) {
      const QAbstractItemModel* model = view->model();
      if (!model) continue;
      // A list made to scroll (per pixel) may hold more rows than it shows; other lists show
      // every row.
      const bool scrolls = view->verticalScrollMode() == QAbstractItemView::ScrollPerPixel;
      // Five rows of 20 need 100, unless the list scrolls, where the needed height becomes 0 and
      // only the width can fail.
      int height = 0;
      for (int row = 0; row < model->rowCount(view->rootIndex()); ++row)
        height += view->sizeHintForRow(row);
      const QSize needed(view->sizeHintForColumn(0), scrolls ? 0 : height);
      // The viewport leaves out the frame and any scroll bars shown.
      const QSize given = view->viewport()->size();
      // An empty list has no text to cut and no first item to quote; the first item stands for the
      // whole list in the report.
      if (model->rowCount(view->rootIndex()) > 0 &&
          (clipped || needed.width() > given.width() || needed.height() > given.height()))
        cut << Describe(view, model->index(0, 0).data().toString() + "...", needed, given);
    }
  }
  return cut;
}

}  // namespace zarn::test
