#pragma once
// Setting interfaces: one object per user-editable item of a plug-in's settings, of five
// kinds. The plug-in creates and deletes them; the host reads them through a base pointer
// and asks GetType which kind it holds. Objects are allocated from the system heap by
// class-level operators, so one module may create an interface and another delete it.
// Nothing is checked: the integer is not clamped, the number need not be in the list.

#include "Analyzer/AnalyzerExport.h"
#include "Analyzer/Channel.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

enum class AnalyzerInterfaceTypeId : std::uint32_t
{
    Base = 0,
    Channel = 1,
    NumberList = 2,
    Integer = 3,
    Text = 4,
    Bool = 5,
};

class AnalyzerSettingInterfaceData;

class ANALYZER_EXPORT AnalyzerSettingInterface
{
public:
    AnalyzerSettingInterface();
    virtual ~AnalyzerSettingInterface();
    AnalyzerSettingInterface(const AnalyzerSettingInterface&) = delete;
    AnalyzerSettingInterface& operator=(const AnalyzerSettingInterface&) = delete;

    virtual AnalyzerInterfaceTypeId GetType();

    void SetTitleAndTooltip(const char* title, const char* tooltip);
    const char* GetTitle();
    const char* GetToolTip();
    // Always false.
    bool IsDisabled();

    // Every form of new an author may write: declaring the class's own operator new hides
    // the global forms, so the nothrow and placement forms are declared here too. The
    // nothrow form gives null when the heap is exhausted; placement constructs in the
    // caller's storage, which the caller releases (destroy with the destructor, not delete).
    static void* operator new(std::size_t bytes);
    static void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept;
    static void* operator new(std::size_t, void* storage) noexcept { return storage; }
    static void operator delete(void* object);
    static void operator delete(void* object, const std::nothrow_t&) noexcept;
    static void operator delete(void*, void*) noexcept {}

protected:
    std::unique_ptr<AnalyzerSettingInterfaceData> mData;
};

// Chooses one channel, or none when allowed: "no channel" is the undefined channel
// {UINT64_MAX, UINT32_MAX, digital} (see Channel.h).
class ANALYZER_EXPORT AnalyzerSettingInterfaceChannel : public AnalyzerSettingInterface
{
public:
    AnalyzerSettingInterfaceChannel();
    ~AnalyzerSettingInterfaceChannel() override;
    AnalyzerInterfaceTypeId GetType() override;

    Channel GetChannel();
    void SetChannel(const Channel& channel);
    void SetSelectionOfNoneIsAllowed(bool isAllowed);
    bool GetSelectionOfNoneIsAllowed();
};

// Chooses one number from a list of numbers, each with a text and a tooltip.
class ANALYZER_EXPORT AnalyzerSettingInterfaceNumberList : public AnalyzerSettingInterface
{
public:
    AnalyzerSettingInterfaceNumberList();
    ~AnalyzerSettingInterfaceNumberList() override;
    AnalyzerInterfaceTypeId GetType() override;

    void AddNumber(double number, const char* text, const char* tooltip);
    void ClearNumbers();
    // All three give the entry count.
    std::uint32_t GetListboxNumbersCount();
    std::uint32_t GetListboxStringsCount();
    std::uint32_t GetListboxTooltipsCount();
    // Each throws std::out_of_range for an index at or past the count.
    double GetListboxNumber(std::uint32_t index);
    const char* GetListboxString(std::uint32_t index);
    const char* GetListboxTooltip(std::uint32_t index);
    void SetNumber(double number);
    double GetNumber();
};

// An integer with a minimum and a maximum for the host's editor.
class ANALYZER_EXPORT AnalyzerSettingInterfaceInteger : public AnalyzerSettingInterface
{
public:
    AnalyzerSettingInterfaceInteger();
    ~AnalyzerSettingInterfaceInteger() override;
    AnalyzerInterfaceTypeId GetType() override;

    void SetInteger(std::int32_t integer);
    std::int32_t GetInteger();
    void SetMax(std::int32_t max);  // initially INT32_MAX
    std::int32_t GetMax();
    void SetMin(std::int32_t min);  // initially INT32_MIN
    std::int32_t GetMin();
};

// A free text, a file path or a folder path.
class ANALYZER_EXPORT AnalyzerSettingInterfaceText : public AnalyzerSettingInterface
{
public:
    enum class TextType : std::uint32_t
    {
        NormalText = 0,
        FilePath = 1,
        FolderPath = 2,
    };

    AnalyzerSettingInterfaceText();
    ~AnalyzerSettingInterfaceText() override;
    AnalyzerInterfaceTypeId GetType() override;

    void SetText(const char* text);
    const char* GetText();
    void SetTextType(TextType textType);
    TextType GetTextType();
};

// A check box with its text.
class ANALYZER_EXPORT AnalyzerSettingInterfaceBool : public AnalyzerSettingInterface
{
public:
    AnalyzerSettingInterfaceBool();
    ~AnalyzerSettingInterfaceBool() override;
    AnalyzerInterfaceTypeId GetType() override;

    void SetCheckBoxText(const char* text);
    const char* GetCheckBoxText();
    void SetValue(bool value);
    bool GetValue();
};
