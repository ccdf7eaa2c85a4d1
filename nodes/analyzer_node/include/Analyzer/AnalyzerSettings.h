#pragma once
// A plug-in's user-editable settings. The plug-in derives from AnalyzerSettings, adds its
// setting interfaces (objects it owns), the channels it uses and its export options, and
// registers the object with Analyzer::SetAnalyzerSettings. The host walks the lists to
// build its user interface and writes the user's choices into the interface objects. The
// library stores and returns all of this and interprets none of it.
//
// Texts are copied in; returned text pointers stay valid until that item changes or is
// removed, or the settings object is destroyed. Out-of-range indices throw
// std::out_of_range. No locks: one thread at a time.

#include "Analyzer/AnalyzerExport.h"
#include "Analyzer/AnalyzerSettingInterface.h"
#include "Analyzer/Channel.h"

#include <cstdint>
#include <memory>

class AnalyzerSettingsData;

class ANALYZER_EXPORT AnalyzerSettings
{
public:
    AnalyzerSettings();
    // Destroys the lists; the interface objects stay the plug-in's.
    virtual ~AnalyzerSettings() = 0;
    AnalyzerSettings(const AnalyzerSettings&) = delete;
    AnalyzerSettings& operator=(const AnalyzerSettings&) = delete;

    // --- the plug-in contract (the library itself never calls these three) -----------

    // Reads the user's choices from the interface objects into the plug-in's own fields.
    // Returns false, after SetErrorText with the reason, when the choices are unusable
    // (the plug-in keeps its previous values then).
    virtual bool SetSettingsFromInterfaces() = 0;

    // Restores the plug-in's fields (and its interface objects) from a text SaveSettings
    // made, typically with SimpleArchive. A text it cannot read leaves the settings as
    // they were.
    virtual void LoadSettings(const char* settings) = 0;

    // The plug-in's fields as one text for LoadSettings, typically
    // SetReturnString(archive.GetString()); the pointer stays the settings object's.
    virtual const char* SaveSettings() = 0;

    // --- setting interfaces -----------------------------------------------------------
    void AddInterface(AnalyzerSettingInterface* settingsInterface);  // not owned
    std::uint32_t GetSettingsInterfacesCount();
    // Throws std::out_of_range for an index at or past the count.
    AnalyzerSettingInterface* GetSettingsInterface(std::uint32_t index);

    // --- channels in use --------------------------------------------------------------
    void AddChannel(Channel& channel, const char* label, bool isUsed);
    std::uint32_t GetChannelsCount();
    Channel GetChannel(std::uint32_t index, const char** label, bool* isUsed);
    void ClearChannels();

    // --- export options ---------------------------------------------------------------
    void AddExportOption(std::uint32_t userId, const char* menuText);
    std::uint32_t GetExportOptionsCount();
    void GetExportOption(std::uint32_t index, std::uint32_t* userId, const char** menuText);
    // Appends a pair of texts (for example a file type's description and its extension)
    // to the list of that export id.
    void AddExportExtension(std::uint32_t userId, const char* extensionDescription, const char* extension);
    // 0 for an id without a list.
    std::uint32_t GetFileExtensionCount(std::uint32_t userId);
    // The pair in the order AddExportExtension was given it; an id without a list leaves
    // both outputs untouched.
    void GetFileExtension(std::uint32_t userId, std::uint32_t index, const char** extensionDescription,
                          const char** extension);

    // --- texts for the host -----------------------------------------------------------
    void SetErrorText(const char* errorText);
    // Null until SetErrorText was called.
    const char* GetSaveErrorMessage();
    // Stores a copy and returns it (the usual return value of SaveSettings).
    const char* SetReturnString(const char* returnString);

private:
    std::unique_ptr<AnalyzerSettingsData> mData;
};
