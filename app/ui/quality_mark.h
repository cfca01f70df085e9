#pragma once

// The network mark of a call: three rising bars, the details in its tooltip.

#include <QWidget>

namespace mw {

class QualityMark : public QWidget {
    Q_OBJECT
public:
    explicit QualityMark(QWidget *parent = nullptr);
    // 0 hides the mark; 1 poor, 2 fair, 3 good.
    void setQuality(int level, const QString &details);
    int level() const { return m_level; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    int m_level = 0;
};

} // namespace mw
