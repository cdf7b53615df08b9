// Turns a dialog template into Qt widgets. Dialog units become pixels from the dialog font's
// metrics: x by the average character width / 4, y by the character height / 8.
#pragma once

#include "resources/DialogTemplate.h"

#include <QFont>
#include <QList>
#include <QRect>
#include <QString>
#include <QWidget>

#include <functional>
#include <utility>
#include <vector>

class QButtonGroup;

namespace quill::res {

class DialogUnits {
  public:
    explicit DialogUnits(const QFont& font);
    DialogUnits(int baseX, int baseY) : baseX_(baseX), baseY_(baseY) {}

    int BaseX() const { return baseX_; }
    int BaseY() const { return baseY_; }
    int ToPixelsX(int units) const { return (units * baseX_ + 2) / 4; }
    int ToPixelsY(int units) const { return (units * baseY_ + 4) / 8; }
    QRect ToPixels(int x, int y, int width, int height) const;

  private:
    int baseX_;
    int baseY_;
};

// The font a template names, with a plain sans-serif stand-in where the named face is missing.
QFont TemplateFont(const DialogTemplate& t);

// Makes the widget for one control, or returns nullptr to let the builder make the standard one.
using ControlFactory = std::function<QWidget*(const ControlTemplate&, QWidget* parent)>;

struct BuiltDialog {
    QWidget* root = nullptr;
    // Every control in template order (the window order), with its id (kNoId for statics).
    std::vector<std::pair<int, QWidget*>> controls;
    // One exclusive group per run of radio buttons; button ids are the control ids.
    QList<QButtonGroup*> radioGroups;
    QSize clientSize;

    QWidget* Control(int id) const;
};

// Creates the controls of `t` as children of `root`, sets root's font, title and client size.
BuiltDialog BuildDialog(const DialogTemplate& t, QWidget* root, const ControlFactory& factory = {});

// The property that carries a control's numeric id; object names are "id<number>".
inline constexpr const char* kControlIdProperty = "controlId";
QString ControlObjectName(int id);

template <class T> T* FindControl(const QWidget* root, int id) {
    return root->findChild<T*>(ControlObjectName(id));
}

} // namespace quill::res
