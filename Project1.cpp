#include "Unit1.h"

#include <QApplication>

// movara-tool [PORT]: the one optional argument becomes the port box's text after start-up.
int main(int argc, char* argv[])
{
    // Qt gets no arguments of its own to parse, so a port name is never taken for a Qt option;
    // QT_QPA_PLATFORM and DISPLAY still choose the display.
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication application(qtArgc, qtArgv);

    TForm1 Form1;
    if (argc > 1)
        Form1.ComboBox5->SetText(QString::fromLocal8Bit(argv[1]));
    Form1.show();
    return application.exec();
}
