// The program selection against the programs a real project document offers.
#include "editprogrammsdialog.h"
#include "guitest.h"
#include "messagecapture.h"

#include <QHostAddress>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTreeWidget>

using Selection = QMap<QString, QStringList>;
Q_DECLARE_METATYPE(Selection)

namespace {

QTreeWidget *tree(EditProgrammsDialog &dialog)
{
    return dialog.findChild<QTreeWidget *>(QStringLiteral("programmWidget"));
}

// A row as "programm" or "programm/plugin".
QTreeWidgetItem *row(EditProgrammsDialog &dialog, const QString &path)
{
    return findTreeRow(tree(dialog), path.section(QLatin1Char('/'), 0, 0), path.section(QLatin1Char('/'), 1));
}

bool ticked(QTreeWidgetItem *item)
{
    return item && item->checkState(0) == Qt::Checked;
}

bool locked(QTreeWidgetItem *item)
{
    return item && !(item->flags() & Qt::ItemIsEnabled);
}

} // namespace

class TestEditProgrammsDialog : public QObject
{
    Q_OBJECT

    UpdaterWorld world;
    QStringList offeredGuids; // what config.ini admits

private slots:
    void initTestCase()
    {
        QList<ModuleSpec> modules = UpdaterWorld::catalogue();
        // The same program offered twice (two descriptions of one name).
        ModuleSpec twin = modules.at(5);
        twin.guid = QStringLiteral("6c5b4a3d-2e1f-4a0b-9c8d-7e6f5a4b3c2d");
        twin.ruName = QStringLiteral("Регистратура (копия)");
        twin.depends.clear();
        twin.depends.insert(QStringLiteral("reg_print"), false);
        modules.append(twin);
        QVERIFY(world.writeProject(modules));
        offeredGuids = UpdaterWorld::programmGuids(modules);
        QVERIFY(world.writeConfig(offeredGuids));
        world.load();
        QCOMPARE(Settings::instance()->programmDescriptions().size(), 4);
    }

    void initialTicksAndLocks_data()
    {
        QTest::addColumn<Selection>("installed");
        QTest::addColumn<QStringList>("tickedRows");
        QTest::addColumn<QStringList>("lockedRows");
        QTest::addColumn<QStringList>("untickedRows");
        // server1 on a closed port of 127.0.0.1 (%1), and the address shown
        QTest::addColumn<QString>("closedSource");
        QTest::addColumn<QString>("shownSource");
        const QStringList locks{"kestraupd", "kestra_lab/lab_core", "kestra_lab/lab_config", "kestra_reg/reg_core"};
        QTest::newRow("nothing installed")
            << Selection() << QStringList{"kestraupd", "kestra_lab/lab_core", "kestra_lab/lab_config", "kestra_reg/reg_core"}
            << locks << QStringList{"kestra_lab", "kestra_reg", "kestra_lab/lab_reports", "kestra_reg/reg_print"} << QString() << QString();
        QTest::newRow("laboratory with reports installed")
            << Selection{{"kestra_lab", {"lab_core", "lab_reports", "lab_config"}}}
            << QStringList{"kestraupd", "kestra_lab", "kestra_lab/lab_reports", "kestra_lab/lab_core"} << locks
            << QStringList{"kestra_reg", "kestra_reg/reg_print"} << QString() << QString();
        QTest::newRow("plugin names compared case-sensitively")
            << Selection{{"kestra_reg", {"REG_PRINT"}}} << QStringList{"kestra_reg"} << locks
            << QStringList{"kestra_reg/reg_print", "kestra_lab"} << QString() << QString();
        // Nothing is offered, and the dialog says which server was not read.
        QTest::newRow("update server that cannot be reached is named")
            << Selection{{"kestra_lab", {"lab_core"}}} << QStringList() << QStringList() << QStringList()
            << "http://127.0.0.1:%1/project.xml" << "http://127.0.0.1:%1/project.xml";
        QTest::newRow("unreachable server is named without the password in its address")
            << Selection() << QStringList() << QStringList() << QStringList()
            << "http://ivanov:secret@127.0.0.1:%1/bin/project.xml" << "http://ivanov@127.0.0.1:%1/bin/project.xml";
    }

    void initialTicksAndLocks()
    {
        QFETCH(Selection, installed);
        QFETCH(QStringList, tickedRows);
        QFETCH(QStringList, lockedRows);
        QFETCH(QStringList, untickedRows);
        QFETCH(QString, closedSource);
        QFETCH(QString, shownSource);
        const bool serverClosed = !closedSource.isEmpty();
        MessageCapture capture;
        if (serverClosed) {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            closedSource = closedSource.arg(probe.serverPort());
            shownSource = shownSource.arg(probe.serverPort());
            probe.close();
            QVERIFY(world.writeConfig(offeredGuids, QString(), closedSource));
            world.load();
        }
        // The next rows need the catalogue back, whatever happens here.
        const auto restore = qScopeGuard([this, serverClosed] {
            if (serverClosed && world.writeConfig(offeredGuids))
                world.load();
        });
        EditProgrammsDialog dialog;
        dialog.setInstalled(installed);
        dialog.fillProgramms();
        auto *notice = dialog.findChild<QLabel *>(QStringLiteral("serverNoticeLabel"));
        QVERIFY(notice);
        QCOMPARE(notice->isVisibleTo(&dialog), serverClosed);
        if (serverClosed) {
            const QString line = QStringLiteral("Не удалось получить список программ с сервера обновлений %1")
                                     .arg(shownSource);
            QCOMPARE(notice->text(), line);
            QVERIFY(capture.contains(QtWarningMsg, line));
            QVERIFY(capture.contains(QtWarningMsg, QStringLiteral("update server server1 (%1) could not be read")
                                                       .arg(shownSource)));
            for (const QString &logged : capture.warnings())
                QVERIFY2(!logged.contains(QStringLiteral("secret")), qPrintable(logged));
            QCOMPARE(tree(dialog)->topLevelItemCount(), 0);
        }
        for (const QString &path : tickedRows)
            QVERIFY2(ticked(row(dialog, path)), qPrintable(path));
        for (const QString &path : lockedRows)
            QVERIFY2(locked(row(dialog, path)) && ticked(row(dialog, path)), qPrintable(path));
        for (const QString &path : untickedRows) {
            QVERIFY2(row(dialog, path) && !ticked(row(dialog, path)), qPrintable(path));
            QVERIFY2(!locked(row(dialog, path)), qPrintable(path));
        }
    }

    void selectionRules_data()
    {
        QTest::addColumn<Selection>("installed");
        QTest::addColumn<QStringList>("tick");
        QTest::addColumn<QStringList>("untick");
        QTest::addColumn<Selection>("expected");
        QTest::newRow("nothing changed, nothing installed")
            << Selection() << QStringList() << QStringList() << Selection{{"kestraupd", {}}};
        QTest::newRow("ticked program brings only its necessary plugins")
            << Selection() << QStringList{"kestra_lab"} << QStringList()
            << Selection{{"kestraupd", {}}, {"kestra_lab", {"lab_core", "lab_config"}}};
        QTest::newRow("unticked installed program is left out with its ticked plugins")
            << Selection{{"kestra_lab", {"lab_core", "lab_reports", "lab_config"}}} << QStringList()
            << QStringList{"kestra_lab"} << Selection{{"kestraupd", {}}};
        QTest::newRow("plugin ticked under an unticked program has no effect")
            << Selection() << QStringList{"kestra_reg/reg_print"} << QStringList() << Selection{{"kestraupd", {}}};
        QTest::newRow("unticked optional plugin drops out")
            << Selection{{"kestra_lab", {"lab_core", "lab_reports", "lab_config"}}} << QStringList()
            << QStringList{"kestra_lab/lab_reports"} << Selection{{"kestraupd", {}}, {"kestra_lab", {"lab_core", "lab_config"}}};
        QTest::newRow("locked rows stay ticked")
            << Selection() << QStringList{"kestra_lab"} << QStringList{"kestraupd", "kestra_lab/lab_core"}
            << Selection{{"kestraupd", {}}, {"kestra_lab", {"lab_core", "lab_config"}}};
    }

    void selectionRules()
    {
        QFETCH(Selection, installed);
        QFETCH(QStringList, tick);
        QFETCH(QStringList, untick);
        QFETCH(Selection, expected);
        EditProgrammsDialog dialog;
        dialog.setInstalled(installed);
        dialog.fillProgramms();
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const auto click = [&dialog](const QString &path, Qt::CheckState wanted) {
            QTreeWidgetItem *item = row(dialog, path);
            QVERIFY2(item, qPrintable(path));
            QTreeWidget *t = tree(dialog);
            // The user's way: make the row current and press the space bar;
            // locked rows must not react.
            t->setFocus();
            t->setCurrentItem(item);
            if (item->checkState(0) != wanted)
                QTest::keyClick(t, Qt::Key_Space);
        };
        for (const QString &path : tick)
            click(path, Qt::Checked);
        for (const QString &path : untick)
            click(path, Qt::Unchecked);
        dialog.findChild<QPushButton *>(QStringLiteral("okButton"))->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.selection(), expected);
    }

    void duplicateProgramLaterTickedRowWins()
    {
        EditProgrammsDialog dialog;
        dialog.setInstalled(Selection{{"kestra_reg", {"reg_core", "reg_print"}}});
        dialog.fillProgramms();
        QTreeWidget *t = tree(dialog);
        QList<QTreeWidgetItem *> twins;
        for (int i = 0; i < t->topLevelItemCount(); ++i) {
            if (t->topLevelItem(i)->text(1) == QLatin1String("kestra_reg"))
                twins.append(t->topLevelItem(i));
        }
        QCOMPARE(twins.size(), 2);
        QVERIFY(ticked(twins.at(0)) && ticked(twins.at(1)));
        QCOMPARE(dialog.selection().value(QStringLiteral("kestra_reg")), QStringList{"reg_print"});
        twins.at(1)->setCheckState(0, Qt::Unchecked);
        QCOMPARE(dialog.selection().value(QStringLiteral("kestra_reg")), QStringList({"reg_core", "reg_print"}));
    }

    void cancelRejects()
    {
        EditProgrammsDialog dialog;
        dialog.fillProgramms();
        dialog.show();
        dialog.findChild<QPushButton *>(QStringLiteral("cancelButton"))->click();
        QVERIFY(dialog.result() == QDialog::Rejected && !dialog.isVisible());
    }
};

KESTRA_GUI_TEST_MAIN(TestEditProgrammsDialog)
#include "tst_editprogrammsdialog.moc"
