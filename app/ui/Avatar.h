#pragma once

#include <QChar>
#include <QImage>
#include <QPixmap>
#include <QWidget>
#include <memory>

// The round picture of a user: a photo clipped to a circle, or a letter on a disc while no photo
// has arrived. Colours come from the process theme at every paint.
class Avatar : public QWidget {
  Q_OBJECT

 public:
  explicit Avatar(QWidget* parent = nullptr);
  ~Avatar() override;

  // The circle's diameter; the letter's point size follows (16 at 40).
  void SetSize(int diameter);
  // Shows the picture, scaled to the diameter, from now on.
  void SetImage(const QImage& image);
  // Shows the letter on a disc.
  void SetLetter(QChar letter);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  struct Private;
  std::unique_ptr<Private> d_;
};
