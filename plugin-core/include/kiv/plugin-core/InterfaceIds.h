// The interface ids of the framework. Their values are part of the plug-in
// contract; compare them with IsSameId.
#pragma once

#include "kiv/plugin-core/InterfaceId.h"

namespace Kiv::PluginCore {

using Kiv::Platform::MakeGuid;

// Object::QueryInterface accepts this id itself before it asks Derived::Answers, so the Answers
// lists leave it out.
inline constexpr InterfaceId IID_IBase = MakeGuid("86674B55-C80C-4D9F-8F60-1102CBEADC7B");
inline constexpr InterfaceId IID_IFactory = MakeGuid("35CF7C96-A505-4AAE-991F-C0B2431F746E");
inline constexpr InterfaceId IID_IDataBlob = MakeGuid("6D92ECF1-46AE-4B16-87E6-D1E56C388CC3");
// IComparable is a template over the compared type, IString and IUtcTimestamp among them, but this
// one id carries no type, so a match alone does not tell what Equals expects.
inline constexpr InterfaceId IID_IComparable = MakeGuid("A4D90F4D-18E1-4FEF-A135-8DA51FA62714");
inline constexpr InterfaceId IID_IString = MakeGuid("62D96253-235E-43A9-BD37-8A93CF48CDB0");
inline constexpr InterfaceId IID_IUtcTimestamp = MakeGuid("9D244128-D4B1-4FF1-A822-4C6F95E61493");
inline constexpr InterfaceId IID_IBinaryRepresentable = MakeGuid("8F641CC2-61CB-4A57-8E40-AE62EF1EABF7");
inline constexpr InterfaceId IID_IBinaryRepresentable2 = MakeGuid("9BCB993B-ECB9-4773-BE40-DAC864C70253");
inline constexpr InterfaceId IID_IParameterEnumerable = MakeGuid("D36E930D-9ED7-4F5C-ABAC-93E18B4AA7AD");
inline constexpr InterfaceId IID_IEnumOptionEnumerable = MakeGuid("C0EA6B93-8026-47F8-B0ED-07DD4EEB7E51");
// The parameter classes and EnumOption answer this id beside their own, with the same pointer, so
// code can read the id and names first and query the concrete kind afterwards.
inline constexpr InterfaceId IID_IParameter = MakeGuid("B5EDDED3-D6C5-4D8A-85C1-308378C3DB98");
// Structures and arrays both answer this id, so one Reset and Next loop walks either. The cursor
// belongs to the object, so nested walks over the same one disturb each other.
inline constexpr InterfaceId IID_IEnumerableParameter = MakeGuid("940895F0-B876-4A33-A550-EFAB57B6C46C");
inline constexpr InterfaceId IID_IIntegerParameter = MakeGuid("16257C6D-9899-4D4D-9081-9280AA112C28");
inline constexpr InterfaceId IID_IFloatParameter = MakeGuid("0F028D24-BB07-4491-A2E5-38D922A0DB5C");
inline constexpr InterfaceId IID_IBooleanParameter = MakeGuid("8F4A6F3A-7931-4465-B01A-29F7681DAFC4");
// Slot 11 is GetOptions here but GetMinimum for integers and floats, so query the exact id before
// casting.
inline constexpr InterfaceId IID_IEnumParameter = MakeGuid("555A8ED1-C81E-402E-BF77-CEF28A8AC468");
inline constexpr InterfaceId IID_IEnumOption = MakeGuid("B5534170-22C1-408B-A39B-3DD50A963448");
inline constexpr InterfaceId IID_IStructureParameter = MakeGuid("013C21DF-FF50-4CC9-B92D-D27D6C5EDFBD");
// ArrayParameter answers this id but returns IID_IArrayParameter from GetTypeId, so test for it
// with QueryInterface.
inline constexpr InterfaceId IID_IHomogenousCollection = MakeGuid("AC6B95A7-5A4D-4111-8BB1-87B3A775664E");
inline constexpr InterfaceId IID_IArrayParameter = MakeGuid("56B9C26D-3A2E-406A-88CF-6FEC2DB20EAE");

}  // namespace Kiv::PluginCore

namespace Kiv::GenericSdk {

using Kiv::Platform::MakeGuid;
using Kiv::PluginCore::InterfaceId;

inline constexpr InterfaceId IID_IProcessor = MakeGuid("152B24B0-A898-43E0-A2A7-8C626E081E7F");
// Effect processors are initialised through this interface, because slots 7 and 8 of IProcessor
// return false without effect.
inline constexpr InterfaceId IID_IProcessor2 = MakeGuid("7407D895-6A77-411A-A4C5-D43FE3E473CF");
inline constexpr InterfaceId IID_ICompiler = MakeGuid("F5826AF2-2013-44A9-8153-0D3CC77497DA");
inline constexpr InterfaceId IID_IDefinition = MakeGuid("F2DEDB1C-9793-4600-BC68-7015E17AC013");
inline constexpr InterfaceId IID_IDefinition2 = MakeGuid("13AAC62E-8EB6-4906-AE4B-5A614DF1CCC3");
inline constexpr InterfaceId IID_IFeatureConfiguration = MakeGuid("CED8D185-C70E-4439-92B1-4DC900765B86");
// WriteTo follows the slots of the interface it extends: 8 here, 9 in IParameterGroup2, 7 in
// ISystemConfiguration2. A method added to one of those bases would move it.
inline constexpr InterfaceId IID_IFeatureConfiguration2 = MakeGuid("0A17C13C-3548-4C88-B36A-26FE3FB9B0A7");
inline constexpr InterfaceId IID_IParameterGroup = MakeGuid("881A924C-4980-4AE5-A4A3-D7B6E486EAC6");
inline constexpr InterfaceId IID_IParameterGroup2 = MakeGuid("644AA387-C52A-45C8-9FA1-BAD8EC65B53E");
inline constexpr InterfaceId IID_ISystemConfiguration = MakeGuid("92203409-62B8-4578-AB2A-FCD044C37EFD");
inline constexpr InterfaceId IID_ISystemConfiguration2 = MakeGuid("524CCC54-7535-4A5F-B5CA-60CAFEC0BFE4");
inline constexpr InterfaceId IID_ISdkVersion = MakeGuid("A8715BC2-986F-4950-BDE2-BF6E2773D88D");
inline constexpr InterfaceId IID_ISdkUuid = MakeGuid("30E9EDD9-FE5C-45B9-972D-56BE7492AE53");
inline constexpr InterfaceId IID_IInputOutputConfiguration = MakeGuid("E30D163A-AC50-4A1A-8F3B-EDE3F627AD9A");
inline constexpr InterfaceId IID_IInputOutputConfigurationEnumerable =
    MakeGuid("0C8AE5BF-2BB3-4DC9-8C6A-B9CD485030D3");
// This interface derives from IBase, not IProcessor, so query a processor for it instead of
// casting the pointer.
inline constexpr InterfaceId IID_IOffloadableProcessor = MakeGuid("83C23C60-3B1F-412C-A41F-A7D4160D29C4");
inline constexpr InterfaceId IID_IEndpointDescriptor = MakeGuid("0BBDD0B1-7731-7448-99E1-5EBE8F814426");

}  // namespace Kiv::GenericSdk
