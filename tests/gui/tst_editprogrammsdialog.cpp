// The program selection against the programs a real project document offers.
#include "editprogrammsdialog.h"
#include "guitest.h"
#include "messagecapture.h"

using Selection = QMap<QString, QStringList>;
Q_DECLARE_METATYPE(Selection)

class TestEditProgrammsDialog : public QObject
{
    Q_OBJECT

    UpdaterWorld world;
    QStringList offeredGuids; // what config.ini admits

    static QTreeWidget *tree(EditProgrammsDialog &dialog) { return child<QTreeWidget>(&dialog, QStringLiteral("programmWidget")); }

    // Each row "programm" or "programm/plugin" as "+" ticked or "-" not, and "!" when locked.
    static QStringList states(EditProgrammsDialog &dialog, const QStringList &rows)
    {
        QStringList result;
        for (const QString &row : rows) {
            QTreeWidgetItem *item = findTreeRow(tree(dialog), row);
            result << (!item ? QStringLiteral("none") : QString(item->checkState(0) == Qt::Checked ? '+' : '-')
                                                            + (item->flags() & Qt::ItemIsEnabled ? "" : "!"));
        }
        return result;
    }

private slots:
    void initTestCase()
    {
        QList<ModuleSpec> modules = UpdaterWorld::catalogue();
        // The same program offered twice (two descriptions of one name).
        ModuleSpec twin = modules.at(5);
        twin.guid = QStringLiteral("6c5b4a3d-2e1f-4a0b-9c8d-7e6f5a4b3c2d");
        twin.ruName = QStringLiteral("Регистратура (копия)");
        twin.depends = {{QStringLiteral("reg_print"), false}};
        modules.append(twin);
        QVERIFY(world.writeProject(modules));
        offeredGuids = UpdaterWorld::programmGuids(modules);
        QVERIFY(world.configure(offeredGuids));
    }

    void ticksAndLocks_data()
    {
        // rows: the states of the rows below once tick and untick were set the user's way; expected: what "Ок" gives.
        // closedSource: server1 on port 1 of the loopback, where nothing listens; shownSource: the address shown.
        QTest::addColumn<Selection>("installed");
        QTest::addColumn<QStringList>("tick");
        QTest::addColumn<QStringList>("untick");
        QTest::addColumn<QString>("rows");
        QTest::addColumn<Selection>("expected");
        QTest::addColumn<QString>("closedSource");
        QTest::addColumn<QString>("shownSource");
        const Selection updater{{"kestraupd", {}}}, labNecessary{{"kestraupd", {}}, {"kestra_lab", {"lab_core", "lab_config"}}};
        QTest::newRow("laboratory with reports installed")
            << Selection{{"kestra_lab", {"lab_core", "lab_reports", "lab_config"}}} << QStringList() << QStringList()
            << "+! +  +! +! +  -  +! -"
            << Selection{{"kestraupd", {}}, {"kestra_lab", {"lab_core", "lab_reports", "lab_config"}}} << "" << "";
        QTest::newRow("plugin ticked under an unticked program has no effect")
            << Selection() << QStringList{"kestra_reg/reg_print"} << QStringList() << "+! -  +! +! -  -  +! +"
            << updater << "" << "";
        // The ticked program brings only its necessary plugins, whose rows are locked.
        QTest::newRow("locked rows stay ticked")
            << Selection() << QStringList{"kestra_lab"} << QStringList{"kestraupd", "kestra_lab/lab_core"}
            << "+! +  +! +! -  -  +! -" << labNecessary << "" << "";
        // Nothing is offered, and the dialog says which server was not read.
        QTest::newRow("unreachable server is named without the password in its address")
            << Selection() << QStringList() << QStringList() << "none none none none none none none none" << Selection()
            << "http://ivanov:secret@127.0.0.1:1/bin/project.xml" << "http://ivanov@127.0.0.1:1/bin/project.xml";
    }

    void ticksAndLocks()
    {
        QFETCH(Selection, installed);
        QFETCH(QStringList, tick);
        QFETCH(QStringList, untick);
        QFETCH(QString, rows);
        QFETCH(QString, closedSource);
        QFETCH(QString, shownSource);
        const bool serverClosed = !closedSource.isEmpty();
        MessageCapture capture;
        QVERIFY(world.configure(offeredGuids, QString(), closedSource)); // empty: the folder server
        // The next test needs the catalogue back, whatever happens here.
        const auto restore = qScopeGuard([this] { world.configure(offeredGuids); });
        EditProgrammsDialog dialog;
        dialog.setInstalled(installed);
        dialog.fillProgramms();
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // The user's way: the row made current, then the space bar; locked rows must not react.
        for (const QString &path : tick + untick) {
            QTreeWidgetItem *item = findTreeRow(tree(dialog), path);
            QVERIFY2(item, qPrintable(path));
            tree(dialog)->setFocus();
            tree(dialog)->setCurrentItem(item);
            if ((item->checkState(0) == Qt::Checked) != tick.contains(path))
                QTest::keyClick(tree(dialog), Qt::Key_Space);
        }
        QCOMPARE(states(dialog, {"kestraupd", "kestra_lab", "kestra_lab/lab_core", "kestra_lab/lab_config",
                                 "kestra_lab/lab_reports", "kestra_reg", "kestra_reg/reg_core", "kestra_reg/reg_print"}),
                 rows.simplified().split(QLatin1Char(' ')));
        auto *notice = child<QLabel>(&dialog, QStringLiteral("serverNoticeLabel"));
        QCOMPARE(notice->isVisibleTo(&dialog), serverClosed);
        const QString line = QStringLiteral("Не удалось получить список программ с сервера обновлений ");
        QCOMPARE(notice->text(), serverClosed ? line + shownSource : QString());
        QVERIFY(!capture.warnings().join(QLatin1Char('\n')).contains(QStringLiteral("secret")));
        child(&dialog, QStringLiteral("okButton"))->click();
        QTEST(dialog.selection(), "expected");
    }

    void duplicateProgramLaterTickedRowWins()
    {
        EditProgrammsDialog dialog;
        dialog.setInstalled(Selection{{"kestra_reg", {"reg_core", "reg_print"}}});
        dialog.fillProgramms();
        QList<QTreeWidgetItem *> twins = tree(dialog)->findItems(QStringLiteral("kestra_reg"), Qt::MatchExactly, 1);
        QCOMPARE(twins.size(), 2);
        QVERIFY(twins.at(0)->checkState(0) == Qt::Checked && twins.at(1)->checkState(0) == Qt::Checked);
        QCOMPARE(dialog.selection().value(QStringLiteral("kestra_reg")), QStringList{"reg_print"});
        twins.at(1)->setCheckState(0, Qt::Unchecked);
        QCOMPARE(dialog.selection().value(QStringLiteral("kestra_reg")), QStringList({"reg_core", "reg_print"}));
    }
};

KESTRA_GUI_TEST_MAIN(TestEditProgrammsDialog)
#include "tst_editprogrammsdialog.moc"
